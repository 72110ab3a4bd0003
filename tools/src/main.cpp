// The `zor` command: tools for people working with ZOR packages and devices.
//
// Conventions: `--version`; `zor help [SUBCOMMAND...]`; -v/-vv (library events
// on standard error, -vv with the finest ones) and --log-format anywhere on the
// line; usage errors exit 2 with the usage on standard error; failures exit 1.

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <CLI/CLI.hpp>

#include "json_log_sink.hpp"
#include "package_commands.hpp"
#include "run_command.hpp"
#include "sample_command.hpp"
#include "serve_command.hpp"
#include "trace_command.hpp"
#include "zor/log/stderr_sink.hpp"

namespace {

constexpr int USAGE_ERROR = 2;

// The subcommand named by `path` under `app`, or nullptr.
CLI::App* find_subcommand(CLI::App& app, const std::vector<std::string>& path) {
  CLI::App* found = &app;
  for (const std::string& name : path) {
    CLI::App* next = nullptr;
    for (CLI::App* sub : found->get_subcommands([](CLI::App*) { return true; })) {
      if (sub->get_name() == name) next = sub;
    }
    if (next == nullptr) return nullptr;
    found = next;
  }
  return found;
}

// The deepest subcommand that was given on the command line.
CLI::App* deepest_parsed(CLI::App& app) {
  CLI::App* current = &app;
  for (;;) {
    auto parsed = current->get_subcommands();
    if (parsed.empty()) return current;
    current = parsed.front();
  }
}

// "usage: zor package verify [OPTIONS] FILE; `zor help package verify` tells more".
std::string usage_of(CLI::App& command) {
  std::string path = command.get_name();
  std::string words;
  for (CLI::App* parent = command.get_parent(); parent != nullptr; parent = parent->get_parent()) {
    words = parent->get_parent() == nullptr ? path : fmt::format("{} {}", parent->get_name(), words);
    path = fmt::format("{} {}", parent->get_name(), path);
  }
  std::string usage = "usage: " + path + " [OPTIONS]";
  for (const CLI::Option* option : command.get_options([](const CLI::Option* o) { return o->get_positional(); })) {
    usage += " " + option->get_name();
  }
  if (!command.get_subcommands([](CLI::App*) { return true; }).empty()) usage += " SUBCOMMAND";
  return usage + fmt::format("; `zor help{}{}` tells more", words.empty() ? "" : " ", words);
}

bool is_verbosity(const std::string& argument) {
  return argument == "--verbose" ||
         (argument.size() >= 2 && argument[0] == '-' && argument.find_first_not_of('v', 1) == std::string::npos);
}

// Before the subcommand: the first option `zor` itself does not know, or else
// the first word (which must name a subcommand); nullopt if there is neither.
std::optional<std::string> first_unknown(CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--log-format") {
      ++i;
    } else if (argument.starts_with("--log-format=") || is_verbosity(argument) || argument == "--version" ||
               argument == "-h" || argument == "--help") {
      continue;
    } else if (argument.starts_with("-")) {
      return fmt::format("unknown option \"{}\"", argument);
    } else if (find_subcommand(app, {argument}) == nullptr) {
      return fmt::format("unknown subcommand \"{}\"", argument);
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

int usage_error(CLI::App& command, const std::string& message) {
  fmt::print(stderr, "zor: {}\n{}\n", message, usage_of(command));
  return USAGE_ERROR;
}

int run(int argc, char** argv) {
  CLI::App app{"Tools for the ZOR host stack", "zor"};
  app.set_version_flag("--version", std::string("zor ") + ZOR_VERSION, "Print the version and exit");
  // Options of `zor` itself are accepted after a subcommand too.
  app.fallthrough();
  app.require_subcommand(1);
  int verbosity = 0;
  std::string log_format = "text";
  app.add_flag("-v,--verbose", verbosity, "Print the libraries' events on standard error (-vv: every event)");
  app.add_option("--log-format", log_format, "How -v prints events: text, or json (one object a line)")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();

  int exit_code = 0;
  zor::tools::add_run_command(app, exit_code);
  zor::tools::add_device_command(app, exit_code);
  zor::tools::add_package_commands(app, exit_code);
  zor::tools::add_sample_command(app, exit_code);
  zor::tools::add_serve_command(app, exit_code);
  zor::tools::add_trace_command(app, exit_code);
  std::vector<std::string> help_path;
  CLI::App* help = app.add_subcommand("help", "Show the help of zor or of a subcommand");
  help->add_option("SUBCOMMAND", help_path, "e.g. `run`, or `package verify`");
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) sub->fallthrough();

  std::unique_ptr<zor::log::Sink> sink;
  app.parse_complete_callback([&] {
    if (verbosity == 0) return;
    const auto minimum = verbosity >= 2 ? zor::log::Level::Trace : zor::log::Level::Debug;
    if (log_format == "json") {
      sink = std::make_unique<zor::tools::JsonLogSink>(minimum);
    } else {
      sink = std::make_unique<zor::log::StderrSink>(minimum);
    }
    zor::log::install_sink(sink.get());
  });

  // A word where a subcommand belongs that names none is named back.
  if (const auto unknown = first_unknown(app, argc, argv)) return usage_error(app, *unknown);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(deepest_parsed(app)->help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& version) {
    fmt::print("{}\n", version.what());
    return 0;
  } catch (const CLI::ParseError& error) {
    CLI::App* command = deepest_parsed(app);
    if (command == &app && app.get_subcommands().empty()) {
      return usage_error(app, error.get_name() == "RequiredError" ? "a subcommand is required" : error.what());
    }
    return usage_error(*command, error.what());
  }
  zor::log::install_sink(nullptr);

  if (help->parsed()) {
    CLI::App* shown = find_subcommand(app, help_path);
    if (shown == nullptr) {
      return usage_error(*help, fmt::format("unknown subcommand \"{}\"", fmt::join(help_path, " ")));
    }
    std::fputs(shown->get_formatter()->make_help(shown, shown->get_name(), CLI::AppFormatMode::Normal).c_str(), stdout);
    return 0;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::perror("zor: standard output");
    return 1;
  }
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  // A file that grows past the size limit (ulimit -f) fails its write, which
  // then removes what it wrote, instead of ending the process halfway.
  std::signal(SIGXFSZ, SIG_IGN);
  // What the commands report goes through their results; an exception here is a
  // fault (memory exhausted, a library's own throw) and ends with a message, not an abort.
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    fmt::print(stderr, "zor: {}\n", error.what());
    return 1;
  }
}
