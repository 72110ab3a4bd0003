// zor-emulate [--node PATH]... [--trace FILE] [--strict] -- COMMAND ARGS...
// Runs COMMAND while an emulated ZOR device answers at each PATH (default
// /dev/zor0; --node may be given once per device): the command's own calls on
// those nodes reach their emulated devices through a preloaded library; every
// other file is untouched. With --trace, the devices' ordered access logs are
// written to FILE as a Chrome trace-event file, one process per device. With
// --strict, each device runs with strict timing (Emulator::set_strict_timing).
//
// Once the command has ended, however it ended, zor-emulate prints, for each
// node, what its device noted and every protocol violation (or that there was
// none, or that the command never opened the node); with several nodes, each
// line names its node. It exits with the command's status (128 + the signal's
// number if a signal ended it), but never with 0 when any device saw a violation
// or the trace could not be written. A command that cannot be found exits 127,
// one that cannot be executed 126, as shells do; usage errors exit 2, and
// zor-emulate's own failures (a trace it could not write to, no report file) 125.
//
// Ctrl-C at a terminal reaches the whole process group: the command handles it
// as it will, and zor-emulate, which holds SIGINT and SIGTERM blocked, still
// reports once the command has ended.

#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace {

constexpr const char* PRELOAD_LIBRARY = "libzor_emulate_preload.so";

// The address sanitizer's runtime, when this program carries one: it must come
// first among preloaded libraries, or it refuses to start.
std::string sanitizer_runtime() {
  std::string found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "libasan.so") != nullptr) {
          *static_cast<std::string*>(data) = info->dlpi_name;
          return 1;
        }
        return 0;
      },
      &found);
  return found;
}

// Prints what the preloaded device at node `index` wrote into the report (each
// of its lines starts with the node's index); returns whether it saw a violation.
// With several nodes, every line names its node.
bool print_report(const std::filesystem::path& report, std::size_t index, const std::string& node, bool several,
                  bool quiet) {
  std::ifstream in(report);
  const std::string mine = std::to_string(index) + " ";
  const std::string prefix = several ? "zor-emulate: " + node + ": " : "zor-emulate: ";
  bool opened = false, violated = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(mine)) continue;
    line.erase(0, mine.size());
    if (quiet) {
      violated = violated || line.starts_with("violation ");
    } else if (line == "opened") {
      opened = true;
    } else if (line.starts_with("note ")) {
      std::fprintf(stderr, "%sdevice note: %s\n", prefix.c_str(), line.c_str() + 5);
    } else if (line.starts_with("violation ")) {
      std::fprintf(stderr, "%sprotocol violation: %s\n", prefix.c_str(), line.c_str() + 10);
      violated = true;
    }
  }
  if (quiet) {
    return violated;
  } else if (!opened) {
    std::fprintf(stderr, "zor-emulate: the command never opened %s\n", node.c_str());
  } else if (!violated) {
    std::fprintf(stderr, "%sno protocol violations\n", prefix.c_str());
  }
  return violated;
}

constexpr int USAGE_ERROR = 2;
constexpr int OWN_FAILURE = 125;
constexpr const char* USAGE = "usage: zor-emulate [--node PATH]... [--trace FILE] -- COMMAND [ARGS...]";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "zor-emulate: %s\n%s\n", message.c_str(), USAGE);
  return USAGE_ERROR;
}

// Why `path` cannot be written whole (its folder missing or closed to new
// files, or a directory in its place), or nothing if it can.
std::optional<std::string> unwritable(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return std::strerror(EISDIR);
  return std::nullopt;
}

// Whether the command's devices said the trace could not be written.
bool trace_failed(const std::filesystem::path& report) {
  std::ifstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("trace-failed ")) return true;
  }
  return false;
}

int run(int argc, char** argv) {
  CLI::App app{"Run a command with an emulated ZOR device at a device node", "zor-emulate"};
  app.set_version_flag("--version", std::string("zor-emulate ") + ZOR_VERSION, "Print the version and exit");
  app.footer(
      "Exit status: the command's (128 + N if signal N ended it), but 1 where it was 0 and a device saw a protocol "
      "violation or the trace could not be written; 2 for a usage error; 125 when zor-emulate itself fails (a trace "
      "path it cannot write, no report file); 126 for a command that cannot be executed, 127 for one not found.");
  std::vector<std::string> nodes{"/dev/zor0"};
  std::vector<std::string> command;
  app.add_option("--node", nodes, "device node path an emulated device answers at (once per device)")
      ->capture_default_str()
      ->take_all();
  std::string trace;
  app.add_option("--trace", trace, "write the device's ordered access log here as a Chrome trace-event file");
  bool strict = false;
  app.add_flag("--strict", strict,
               "strict timing: the application takes a start mark only after a delay, so that a host that goes on "
               "before it is seen");
  app.add_option("command", command, "the command and its arguments, after --")->required();
  app.positionals_at_end();
  // Before the command, only zor-emulate's own options; the parser would name any other among the command's words.
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--node" || argument == "--trace") {
      if (i + 1 >= argc || std::string_view(argv[i + 1]).starts_with("-")) {
        return usage_error(std::string(argument) + ": a " + (argument == "--node" ? "node path" : "file name") +
                           " is required");
      }
      ++i;
    } else if (argument.starts_with("-") && argument != "-h" && argument != "--help" && argument != "--version" &&
               !argument.starts_with("--node=") && !argument.starts_with("--trace=")) {
      return usage_error("unknown option \"" + std::string(argument) + "\"");
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& version) {
    std::printf("%s\n", version.what());
    return 0;
  } catch (const CLI::ParseError& error) {
    return usage_error(error.get_name() == "RequiredError" && command.empty() ? "a command to run is required"
                                                                              : error.what());
  }
  if (!trace.empty()) {
    if (const auto reason = unwritable(trace)) {
      std::fprintf(stderr, "zor-emulate: cannot write the trace to %s: %s\n", trace.c_str(), reason->c_str());
      return OWN_FAILURE;
    }
  }

  // Beside this program in a build tree; in its folder under the library directory once installed.
  const auto directory = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  auto library = directory / PRELOAD_LIBRARY;
  if (const auto installed = (directory / ZOR_PRELOAD_DIR_FROM_BINDIR / PRELOAD_LIBRARY).lexically_normal();
      !std::filesystem::exists(library) && std::filesystem::exists(installed)) {
    library = installed;
  }
  if (!std::filesystem::exists(library)) {
    std::fprintf(stderr, "zor-emulate: %s not found beside this program\n", library.c_str());
    return OWN_FAILURE;
  }

  std::string preload = library.string();
  if (const std::string runtime = sanitizer_runtime(); !runtime.empty()) preload = runtime + ":" + preload;
  if (const char* existing = std::getenv("LD_PRELOAD"); existing != nullptr && *existing != '\0') {
    preload += std::string(":") + existing;
  }
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  // The preloaded library finds every node in ZOR_EMULATE_NODES, a list
  // separated by colons; ZOR_EMULATE_NODE names the first, as it did the only one.
  std::string node_list;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::string absolute = std::filesystem::absolute(nodes[i]).lexically_normal().string();
    if (absolute.find(':') != std::string::npos) {
      return usage_error("--node: a node path cannot hold ':': " + nodes[i]);
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (std::filesystem::absolute(nodes[j]).lexically_normal() == absolute) {
        return usage_error("--node: " + nodes[i] + " is given twice");
      }
    }
    node_list += (i == 0 ? "" : ":") + absolute;
  }
  ::setenv("ZOR_EMULATE_NODE", std::filesystem::absolute(nodes.front()).lexically_normal().c_str(), 1);
  ::setenv("ZOR_EMULATE_NODES", node_list.c_str(), 1);
  if (!trace.empty()) ::setenv("ZOR_EMULATE_TRACE", std::filesystem::absolute(trace).c_str(), 1);
  if (strict) ::setenv("ZOR_EMULATE_STRICT", "1", 1);

  // The report lives in a file of its own that only this process and the command know.
  std::string report_template = (std::filesystem::temp_directory_path() / "zor-emulate-XXXXXX").string();
  const int report_fd = ::mkstemp(report_template.data());
  if (report_fd < 0) {
    std::perror("zor-emulate: report file");
    return 125;
  }
  ::close(report_fd);
  const std::filesystem::path report = report_template;
  ::setenv("ZOR_EMULATE_REPORT", report.c_str(), 1);

  // The command learns through this pipe whether it could be executed.
  int exec_status[2];
  if (::pipe2(exec_status, O_CLOEXEC) != 0) {
    std::perror("zor-emulate: pipe");
    return 125;
  }
  std::vector<char*> arguments;
  arguments.reserve(command.size() + 1);
  for (auto& word : command) arguments.push_back(word.data());
  arguments.push_back(nullptr);
  // Held from before the command starts to the end, so that a Ctrl-C sent to
  // the process group leaves this process to report; the command runs with the mask it was given.
  sigset_t stopping, previous;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stopping, &previous);
  const pid_t child = ::fork();
  if (child == 0) {
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    ::close(exec_status[0]);
    ::execvp(arguments[0], arguments.data());
    const int error = errno;
    [[maybe_unused]] const auto written = ::write(exec_status[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(exec_status[1]);
  int exec_error = 0;
  const bool exec_failed = child > 0 && ::read(exec_status[0], &exec_error, sizeof exec_error) == sizeof exec_error;
  ::close(exec_status[0]);
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (child < 0 || exec_failed) {
    std::error_code ignored;
    std::filesystem::remove(report, ignored);
    errno = child < 0 ? errno : exec_error;
    std::perror(("zor-emulate: " + command[0]).c_str());
    return child < 0 ? 125 : exec_error == ENOENT ? 127 : 126;
  }

  bool violated = false;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    violated =
        print_report(report, i, nodes[i], nodes.size() > 1, std::getenv("ZOR_EMULATE_QUIET") != nullptr) || violated;
  }
  const bool trace_lost = !trace.empty() && trace_failed(report);
  std::error_code ignored;
  std::filesystem::remove(report, ignored);
  const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
  return (violated || trace_lost) && exit_status == 0 ? 1 : exit_status;
}

}  // namespace

int main(int argc, char** argv) {
  // An exception here is a fault of zor-emulate's own, not the command's: say so and
  // exit 125, as for the other failures of zor-emulate itself.
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zor-emulate: %s\n", error.what());
    return 125;
  }
}
