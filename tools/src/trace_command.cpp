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

// Ids unique in the merged file: each id keeps its number unless one given
// before (of an earlier file, or an earlier key of its own) took it, and is
// otherwise given the next number above every id seen so far.
class IdRenumbering {
 public:
  // New numbers for `ids`, the keys of one file, each named by the number it has there.
  template <typename Key>
  std::map<Key, long long> renumber(const std::map<Key, long long>& ids) {
    for (const auto& [key, id] : ids) highest_ = std::max(highest_, id);
    std::map<Key, long long> renamed;
    for (const auto& [key, id] : ids) {
      const long long given = taken_.contains(id) ? ++highest_ : id;
      taken_.insert(given);
      renamed[key] = given;
    }
    return renamed;
  }

 private:
  std::set<long long> taken_;
  long long highest_ = 0;
};

}  // namespace

tl::expected<nlohmann::json, std::string> merge_traces(
    const std::vector<std::pair<std::string, nlohmann::json>>& documents) {
  nlohmann::json merged = nlohmann::json::array();
  IdRenumbering processes;
  // Viewers pair begin and end events by thread id alone, so a thread id
  // belongs to one process of the merged file: each (process, thread) of a
  // file is a thread of its own, its name kept with it.
  IdRenumbering threads;
  using Thread = std::pair<long long, long long>;
  for (const auto& [path, document] : documents) {
    auto events = events_of(document);
    if (!events) return tl::unexpected(fmt::format("{}: not a trace-event file: {}", path, events.error()));
    std::map<long long, long long> own_processes;
    std::map<Thread, long long> own_threads;
    for (const auto& event : **events) {
      const long long pid = event.at("pid").get<long long>();
      own_processes[pid] = pid;
      if (const auto tid = event.find("tid"); tid != event.end() && tid->is_number_integer()) {
        own_threads[{pid, tid->get<long long>()}] = tid->get<long long>();
      }
    }
    const auto process_ids = processes.renumber(own_processes);
    const auto thread_ids = threads.renumber(own_threads);
    for (auto event : **events) {
      const long long pid = event.at("pid").get<long long>();
      if (const auto tid = event.find("tid"); tid != event.end() && tid->is_number_integer()) {
        *tid = thread_ids.at({pid, tid->get<long long>()});
      }
      event["pid"] = process_ids.at(pid);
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
