// zor_fuzz_seeds DIRECTORY: writes a seed corpus for every fuzz target into
// DIRECTORY/<target>/, made by the same writers the tests use, so the fuzzers
// start from well-formed inputs of every kind and mutate from there.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "transport.hpp"
#include "zor/package/application.hpp"
#include "zor/program_description/program_description.hpp"
#include "zor/writers/bootloader_image.hpp"
#include "zor/writers/device_config_file.hpp"
#include "zor/writers/hostile_packages.hpp"
#include "zor/writers/package_writer.hpp"
#include "zor/writers/sample_set.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace zor;

Bytes counting(std::size_t length, std::uint8_t first) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(first + i * 7);
  return bytes;
}

package::Blob blob(Bytes bytes) {
  const package::Digest digest = package::sha256(bytes);
  return package::Blob{digest, std::move(bytes)};
}

// A small application with something in every list.
package::Application small_application() {
  const writers::SampleSet sample = writers::make_sample_set();
  package::Application app;
  app.compiler_version = "seed 1";
  app.blobs = {blob(counting(200, 1)), blob(counting(64, 9))};
  app.tiles = {
      package::TileImage{0, 0x4c000, 0x4c400, 0x4c500, {package::Segment{0x4c000, 0x200, 0, 0, 0xc8, 5}}},
      package::TileImage{
          3,
          0x4d000,
          0x4d800,
          0x4d900,
          {package::Segment{0x4d000, 0x100, 1, 8, 0x20, 0}, package::Segment{0x4c000, 0x40, 0, 0x10, 0x40, 1}}},
  };
  app.inputs = {package::Binding{"x", "f32", {2, 4}, {package::RegionSlice{0, 0x4c100, 0, 32}}}};
  app.outputs = {package::Binding{"y", "f32", {8}, {package::RegionSlice{3, 0x4d000, 0, 32}}}};
  app.host_exchange = sample.application.host_exchange;
  app.entry_points = {package::EntryPoint{"main", 1, 0}};
  app.device_config_writes = {package::DeviceConfigWrite{0x10, 0xdead}};
  return app;
}

void write(const fs::path& directory, const std::string& name, const Bytes& bytes) {
  fs::create_directories(directory);
  writers::write_file(directory / name, bytes);
}

void package_seeds(const fs::path& directory) {
  const package::Application app = small_application();
  write(directory, "small", writers::write_package(app));
  writers::PackageWriteOptions zstd;
  zstd.default_codec = writers::CODEC_ZSTD;
  write(directory, "small_zstd", writers::write_package(app, zstd));
  writers::PackageWriteOptions segmented;
  segmented.segment_words = 16;
  write(directory, "small_segmented", writers::write_package(app, segmented));
  writers::PackageWriteOptions other_writer;
  other_writer.null_empty_pointers = true;
  other_writer.extra_data_words = 1;
  other_writer.extra_pointers = 1;
  write(directory, "small_other_writer", writers::write_package(app, other_writer));
  // Packages that cost a reader more than their size, for the fuzzer to vary.
  write(directory, "empty_tiles", writers::write_empty_struct_list_package(writers::RootList::Tiles, 1u << 24));
  write(directory, "empty_entry_points",
        writers::write_empty_struct_list_package(writers::RootList::EntryPoints, 1000));
  write(directory, "empty_writes", writers::write_empty_struct_list_package(writers::RootList::DeviceConfigWrites, 3));
  write(directory, "shared_segments", writers::write_shared_segment_list_package(8, 16));
  write(directory, "zstd_bomb", writers::write_zstd_bomb_package(1 << 20, std::uint64_t{1} << 40));
  // A valid package whose one blob is a frame that states no size and asks for
  // a window of 2^28 bytes, as a streaming compressor with a long window writes
  // it: decoded straight into its output, never counted.
  {
    constexpr std::uint64_t DECODED = std::uint64_t{1} << 20;
    Bytes frame = writers::write_zstd_zero_frame(DECODED);
    frame[5] = (28 - 10) << 3;  // the window descriptor: 2^28 bytes
    package::Application long_window;
    long_window.blobs.push_back(blob(Bytes(DECODED, 0)));
    long_window.tiles.push_back({0, package::TILE_MEMORY_BASE, 0, 0, {{package::TILE_MEMORY_BASE, 64, 0, 0, 64, 0}}});
    writers::PackageWriteOptions options;
    options.blobs = {writers::BlobEncoding{writers::CODEC_ZSTD, DECODED, std::nullopt, frame}};
    write(directory, "zstd_long_window", writers::write_package(long_window, options));
  }
}

void device_config_seeds(const fs::path& directory) {
  write(directory, "sample", writers::make_sample_set().configuration);
  write(directory, "empty", writers::write_device_config({}));
  const std::vector<package::DeviceConfigWrite> writes = {{0x302C, 5},     {0x3030, 7},  {0x2068, 1},
                                                          {0x3044, 0x800}, {0x7FFFC, 1}, {0x10, 0xffffffff}};
  write(directory, "registers", writers::write_device_config(writes));
}

void bootloader_seeds(const fs::path& directory) {
  write(directory, "sample", writers::make_sample_set().bootloader);
  write(directory, "one_kib", writers::write_bootloader_image(counting(1024, 3)));
  std::vector<writers::ElfSegment> segments(3);
  segments[0].type = writers::ELF_SEGMENT_NOTE;
  segments[0].bytes = counting(16, 1);
  segments[1].bytes = counting(100, 2);
  segments[2].address = 0x50000;
  segments[2].bytes = counting(8, 3);
  write(directory, "three_segments", writers::write_elf_image(segments));
}

void program_description_seeds(const fs::path& directory) {
  program_description::ProgramDescription description;
  description.exchange = small_application().host_exchange;
  description.rules = {{1, program_description::Operation::Add, 3},
                       {2, program_description::Operation::Reverse, 0},
                       {7, program_description::Operation::Fill, 0xff}};
  write(directory, "sample_exchange", program_description::encode(description));
  write(directory, "empty", program_description::encode({}));
}

void secondary_loader_seeds(const fs::path& directory) {
  // A batch of 64 tiles and the execute sentinel, each as long as its meaningful part.
  Bytes batch(driver::transport::FIRST_FRAME_OFFSET + 64 * 2 * 1024, 0);
  driver::TransportLayout layout(batch);
  layout.begin_batch();
  for (std::uint32_t entry = 0; entry < 64; ++entry) {
    if (!layout.place(entry, entry * 3, counting(entry == 5 ? 1500 : 64, static_cast<std::uint8_t>(entry)))) {
      throw std::runtime_error("the seed batch does not fit");
    }
  }
  layout.finish_batch();
  batch.resize(layout.used());
  batch.push_back(0);  // the rest reads 0x00
  write(directory, "batch", batch);
  write(directory, "execute_sentinel", Bytes(16, 0xff));
}

}  // namespace

// Inference request bodies for a model of 8 input bytes, in every form the
// decoder takes: JSON data flat and nested, and raw bytes after the JSON, whose
// length comes first on a line of its own ("L=<length>").
void http_request_seeds(const fs::path& directory) {
  auto text = [](const std::string& body) { return Bytes(body.begin(), body.end()); };
  write(directory, "json_flat",
        text(R"({"id":"1","inputs":[{"name":"input","datatype":"UINT8","shape":[8],"data":[1,2,3,4,5,6,7,8]}]})"));
  write(directory, "json_nested",
        text(R"({"parameters":{"timeout":100},"inputs":[{"name":"input","datatype":"INT16","shape":[2,2],)"
             R"("data":[[-1,2],[3,-4]]}],"outputs":[{"name":"output","parameters":{"binary_data":true}}]})"));
  write(directory, "json_real", text(R"({"inputs":[{"name":"input","datatype":"FP32","shape":[2],"data":[1.5,-2]}]})"));
  const std::string header =
      R"({"inputs":[{"name":"input","datatype":"FP16","shape":[4],"parameters":{"binary_data_size":8}}]})";
  write(directory, "binary", text("L=" + std::to_string(header.size()) + "\n" + header + "ABCDEFGH"));
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zor_fuzz_seeds DIRECTORY\n");
    return 2;
  }
  const fs::path root = argv[1];
  package_seeds(root / "package_read");
  device_config_seeds(root / "device_config");
  bootloader_seeds(root / "bootloader_image");
  program_description_seeds(root / "program_description");
  secondary_loader_seeds(root / "secondary_loader");
  http_request_seeds(root / "http_request");
  return 0;
}
