// The `package` subcommands. Every failure is reported with the library's own
// display text, unchanged, on standard error, and exit status 1.

#include "package_commands.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "package_summary.hpp"
#include "zor/package/application.hpp"

namespace zor::tools {

namespace {

using package::Application;

struct PackageOptions {
  std::string file;
  bool json = false;
  std::uint32_t tile = 0;
  std::string out;
};

tl::expected<Application, package::PackageError> read_package(const std::string& file) {
  return Application::read_file(file);
}

int fail(const package::PackageError& error) {
  std::cerr << error.to_string() << '\n';
  return 1;
}

int run_info(const PackageOptions& options) {
  auto app = read_package(options.file);
  if (!app) return fail(app.error());
  std::cout << (options.json ? summary_json(*app) : summary_text(*app));
  return 0;
}

int run_verify(const PackageOptions& options) {
  auto app = read_package(options.file);
  if (!app) return fail(app.error());
  std::cout << fmt::format("{}: valid package, compiler {}, {} tiles, {} blobs, build digest {}\n", options.file,
                           app->compiler_version, app->tiles.size(), app->blobs.size(), hex(app->build_digest()));
  return 0;
}

int run_tile_image(const PackageOptions& options) {
  auto app = read_package(options.file);
  if (!app) return fail(app.error());
  auto image = app->tile_image(options.tile);
  if (!image) return fail(image.error());
  if (options.out.empty() || options.out == "-") {
    std::cout.write(reinterpret_cast<const char*>(image->data()), static_cast<std::streamsize>(image->size()));
    std::cout.flush();
    return std::cout ? 0 : 1;
  }
  std::ofstream out(options.out, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image->data()), static_cast<std::streamsize>(image->size()));
  out.close();
  if (!out) {
    std::cerr << fmt::format("cannot write {}\n", options.out);
    return 1;
  }
  std::cout << fmt::format("tile {}: {} bytes written to {}\n", options.tile, image->size(), options.out);
  return 0;
}

}  // namespace

void add_package_commands(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<PackageOptions>();
  CLI::App* package = app.add_subcommand("package", "Look inside an application package");
  package->require_subcommand(1);

  CLI::App* info = package->add_subcommand("info", "Summarise a package: tiles, blobs, bindings, host exchange, ...");
  info->add_option("FILE", options->file, "Package file")->required();
  info->add_flag("--json", options->json, "Print the summary as JSON");
  info->callback([options, &exit_code] { exit_code = run_info(*options); });

  CLI::App* verify = package->add_subcommand("verify", "Read and check a package as the loader would");
  verify->add_option("FILE", options->file, "Package file")->required();
  verify->callback([options, &exit_code] { exit_code = run_verify(*options); });

  CLI::App* tile_image = package->add_subcommand("tile-image", "Rebuild the memory image of one physical tile");
  tile_image->add_option("FILE", options->file, "Package file")->required();
  tile_image->add_option("TILE", options->tile, "Physical tile number")->required();
  tile_image->add_option("-o,--output", options->out, "Write the image here instead of standard output");
  tile_image->callback([options, &exit_code] { exit_code = run_tile_image(*options); });
}

}  // namespace zor::tools
