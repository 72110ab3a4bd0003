// The `package` subcommands. A failure is reported on standard error as the
// file's name and the library's own display text, unchanged, with exit status 1.

#include "package_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "file_io.hpp"
#include "package_summary.hpp"
#include "read_limits.hpp"
#include "zor/driver/loader.hpp"
#include "zor/package/application.hpp"

namespace zor::tools {

namespace {

using package::Application;

// One instance serves the three subcommands, so a field such as tile or out keeps its default when
// the chosen subcommand has no option for it.
struct PackageOptions {
  std::string file;
  bool json = false;
  std::uint32_t tile = 0;
  std::string out;
  package::ReadOptions read;
};

int fail(const std::string& file, const std::string& text) {
  fmt::print(stderr, "{}: {}\n", file, text);
  return 1;
}

// Standard output stays empty unless the package could be read. The loader's check is not run
// here, so a package that is summarised may still be refused by run_verify.
int run_info(const PackageOptions& options) {
  auto app = Application::read_file(options.file, options.read);
  if (!app) return fail(options.file, app.error().to_string());
  // Both summaries end with their own newline, so none is added.
  fmt::print("{}", options.json ? summary_json(*app) : summary_text(*app));
  return 0;
}

// The package is read and checked as the runtime reads it, then checked as the
// loader checks it before it touches a device, so the verdict is the loader's.
int run_verify(const PackageOptions& options) {
  nlohmann::ordered_json json = {{"file", options.file}};
  // Ends the command for each outcome: fills in the verdict, prints it and returns the exit
  // status. With --json a failure is also printed on standard output, as part of the object, and
  // standard error stays quiet; the status is 1 either way.
  auto report = [&](bool valid, const std::string& check, const std::string& error) {
    json["valid"] = valid;
    if (!valid) {
      json["failed_check"] = check;
      json["error"] = error;
    }
    // The file name comes from the command line and may not be valid UTF-8; replacing bad bytes
    // keeps dump from throwing.
    if (options.json) fmt::print("{}\n", json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!valid && !options.json) fmt::print(stderr, "{}: {}\n", options.file, error);
    return valid ? 0 : 1;
  };
  auto app = Application::read_file(options.file, options.read);
  if (!app) return report(false, "read", app.error().to_string());
  if (auto loadable = driver::Loader::check(*app); !loadable) {
    return report(false, "loader", "not loadable: " + loadable.error().to_string());
  }
  const std::string digest = hex(app->build_digest());
  // The object keeps insertion order, so setting this now puts "valid" right after "file";
  // report() later overwrites it in place.
  json["valid"] = true;
  json["compiler_version"] = app->compiler_version;
  json["tiles"] = app->tiles.size();
  json["loader_batches"] = app->tiles.size() / 64;
  json["blobs"] = app->blobs.size();
  json["build_digest"] = digest;
  if (!options.json) {
    fmt::print("{}: valid package, compiler {}, {} tiles, {} blobs, build digest {}\n", options.file,
               app->compiler_version, app->tiles.size(), app->blobs.size(), digest);
  }
  // In text mode the verdict is already printed and this only yields status 0; with --json it
  // prints the object.
  return report(true, "", "");
}

int run_tile_image(const PackageOptions& options) {
  auto app = Application::read_file(options.file, options.read);
  if (!app) return fail(options.file, app.error().to_string());
  auto image = app->tile_image(options.tile);
  if (!image) {
    std::string text = image.error().to_string();
    // minmax_element returns end iterators for an empty range, and those must not be dereferenced
    // below.
    if (!app->tiles.empty()) {
      // The tiles are compared by number, so their order in the package does not matter. Tiles 5,
      // 0 and 1 are reported as 3 tiles, 0 to 5; the range may have gaps, and a number inside it
      // can still be missing.
      const auto [lowest, highest] = std::minmax_element(
          app->tiles.begin(), app->tiles.end(),
          [](const package::TileImage& a, const package::TileImage& b) { return a.physical_tile < b.physical_tile; });
      text += fmt::format(" (the package has {} tiles, physical tiles {} to {})", app->tiles.size(),
                          lowest->physical_tile, highest->physical_tile);
    }
    return fail(options.file, text);
  }
  const std::string destination = options.out.empty() ? "-" : options.out;
  if (auto written = write_output(destination, *image); !written) {
    // Printed without fail(), which would put the package's name in front of a problem with the
    // output.
    fmt::print(stderr, "{}\n", written.error());
    return 1;
  }
  // This message goes to standard output, so it is left out when the image itself goes there.
  if (destination != "-") {
    fmt::print("tile {}: {} bytes written to {}\n", options.tile, image->size(), options.out);
  }
  return 0;
}

}  // namespace

void add_package_commands(CLI::App& app, int& exit_code) {
  // The callbacks run during parsing, after this function has returned. Their copies of the
  // pointer keep the options alive, along with the fields that the parser writes to by reference.
  // exit_code is held by reference only, so the caller's variable must outlive the parse.
  auto options = std::make_shared<PackageOptions>();
  CLI::App* package = app.add_subcommand("package", "Look inside an application package");
  package->require_subcommand(1);

  CLI::App* info = package->add_subcommand("info", "Summarise a package: tiles, blobs, bindings, host exchange, ...");
  info->add_option("FILE", options->file, "Package file")->required();
  info->add_flag("--json", options->json, "Print the summary as JSON");
  add_read_options(*info, options->read);
  info->callback([options, &exit_code] { exit_code = run_info(*options); });

  CLI::App* verify = package->add_subcommand(
      "verify", "Read and check a package as the runtime and the loader would, without a device");
  verify->add_option("FILE", options->file, "Package file")->required();
  verify->add_flag("--json", options->json, "Print the verdict as JSON");
  add_read_options(*verify, options->read);
  verify->callback([options, &exit_code] { exit_code = run_verify(*options); });

  CLI::App* tile_image = package->add_subcommand("tile-image", "Rebuild the memory image of one physical tile");
  tile_image->add_option("FILE", options->file, "Package file")->required();
  tile_image->add_option("TILE", options->tile, "Physical tile number")->required();
  tile_image->add_option("-o,--output", options->out, "Write the image here instead of standard output");
  add_read_options(*tile_image, options->read);
  tile_image->callback([options, &exit_code] { exit_code = run_tile_image(*options); });
}

}  // namespace zor::tools
