// zor-emulate [--node PATH] [--trace FILE] -- COMMAND ARGS...
// Runs COMMAND while an emulated ZOR device answers at PATH (default
// /dev/zor0): the command's own calls on that node reach the emulated device
// through a preloaded library; every other file is untouched. With --trace, the
// device side's ordered access log is written to FILE as a Chrome trace-event file.

#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Run a command with an emulated ZOR device at a device node"};
  std::string node = "/dev/zor0";
  std::vector<std::string> command;
  app.add_option("--node", node, "device node path the emulated device answers at")->capture_default_str();
  std::string trace;
  app.add_option("--trace", trace, "write the device's ordered access log here as a Chrome trace-event file");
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
  ::setenv("ZOR_EMULATE_NODE", node.c_str(), 1);
  if (!trace.empty()) ::setenv("ZOR_EMULATE_TRACE", std::filesystem::absolute(trace).c_str(), 1);

  std::vector<char*> arguments;
  for (auto& word : command) arguments.push_back(word.data());
  arguments.push_back(nullptr);
  ::execvp(arguments[0], arguments.data());
  std::perror(("zor-emulate: " + command[0]).c_str());
  return 127;
}
