#include "trace_command.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "file_io.hpp"

namespace zor::tools {

namespace {

// The events of a document in either form a trace-event file may take: an
// object with traceEvents, or the bare array.
tl::expected<const nlohmann::json*, std::string> events_of(const nlohmann::json& document) {
  const nlohmann::json* events = &document;
  if (document.is_object()) {
    if (!document.contains("traceEvents")) return tl::unexpected(std::string("no traceEvents"));
    events = &document.at("traceEvents");
  }
  if (!events->is_array()) return tl::unexpected(std::string("traceEvents is not an array"));
  for (const auto& event : *events) {
    if (!event.is_object() || !event.contains("ph") || !event.contains("pid") || !event.at("pid").is_number_integer()) {
      return tl::unexpected(std::string("an event without ph or a whole-number pid"));
    }
  }
  return events;
}

}  // namespace

tl::expected<nlohmann::json, std::string> merge_traces(
    const std::vector<std::pair<std::string, nlohmann::json>>& documents) {
  nlohmann::json merged = nlohmann::json::array();
  std::set<long long> taken;
  long long highest = 0;
  for (const auto& [path, document] : documents) {
    auto events = events_of(document);
    if (!events) return tl::unexpected(fmt::format("{}: not a trace-event file: {}", path, events.error()));
    std::set<long long> own;
    for (const auto& event : **events) own.insert(event.at("pid").get<long long>());
    std::map<long long, long long> renamed;
    for (long long pid : own) {
      highest = std::max(highest, pid);
      renamed[pid] = pid;
    }
    for (auto& [pid, id] : renamed) {
      if (taken.contains(pid)) id = ++highest;
    }
    for (const auto& [pid, id] : renamed) taken.insert(id);
    for (auto event : **events) {
      event["pid"] = renamed.at(event.at("pid").get<long long>());
      merged.push_back(std::move(event));
    }
  }
  return nlohmann::json{{"traceEvents", std::move(merged)}, {"displayTimeUnit", "ms"}};
}

void add_trace_command(CLI::App& app, int& exit_code) {
  struct Options {
    std::vector<std::string> inputs;
    std::string output;
  };
  auto options = std::make_shared<Options>();
  CLI::App* trace = app.add_subcommand("trace", "Work with trace-event files");
  trace->require_subcommand(1);
  CLI::App* merge =
      trace->add_subcommand("merge", "Merge trace-event files (a host's and a device's) into one timeline");
  merge->add_option("FILES", options->inputs, "Trace-event files, such as zor run's and zor-emulate's")
      ->required()
      ->expected(2, -1);
  merge->add_option("-o,--output", options->output, "The merged file (- for standard output)")->required();
  merge->callback([options, &exit_code] {
    auto fail = [&](const std::string& message) {
      fmt::print(stderr, "zor: {}\n", message);
      exit_code = 1;
    };
    std::vector<std::pair<std::string, nlohmann::json>> documents;
    for (const std::string& path : options->inputs) {
      auto bytes = read_file(path);
      if (!bytes) return fail(bytes.error());
      auto document = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
      if (document.is_discarded()) return fail(fmt::format("{}: not a trace-event file: not JSON", path));
      documents.emplace_back(path, std::move(document));
    }
    auto merged = merge_traces(documents);
    if (!merged) return fail(merged.error());
    const std::string text = merged->dump() + "\n";
    if (auto written = write_output(options->output, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        !written) {
      return fail(written.error());
    }
    exit_code = 0;
  });
}

}  // namespace zor::tools
