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
// number if a signal ended it), but never with 0 when any device saw a violation. A command that cannot be found exits
// 127, one that cannot be executed 126, as shells do.

#include <fcntl.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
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

int run(int argc, char** argv) {
  CLI::App app{"Run a command with an emulated ZOR device at a device node"};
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
  CLI11_PARSE(app, argc, argv);

  // Beside this program in a build tree; in its folder under the library directory once installed.
  const auto directory = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  auto library = directory / PRELOAD_LIBRARY;
  if (const auto installed = (directory / ZOR_PRELOAD_DIR_FROM_BINDIR / PRELOAD_LIBRARY).lexically_normal();
      !std::filesystem::exists(library) && std::filesystem::exists(installed)) {
    library = installed;
  }
  if (!std::filesystem::exists(library)) {
    std::fprintf(stderr, "zor-emulate: %s not found beside this program\n", library.c_str());
    return 127;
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
      std::fprintf(stderr, "zor-emulate: a node path cannot hold ':': %s\n", nodes[i].c_str());
      return 125;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (std::filesystem::absolute(nodes[j]).lexically_normal() == absolute) {
        std::fprintf(stderr, "zor-emulate: node %s given twice\n", nodes[i].c_str());
        return 125;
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
  const pid_t child = ::fork();
  if (child == 0) {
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
  std::error_code ignored;
  std::filesystem::remove(report, ignored);
  const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
  return violated && exit_status == 0 ? 1 : exit_status;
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
