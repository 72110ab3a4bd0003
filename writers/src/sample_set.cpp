/*
 * Builds a sample package with a bootloader, a device configuration and calls, all from fixed
 * patterns. One builder takes an exchange and a list of rules, encodes both as tile 0's image,
 * then applies the same rules to generated inputs to get the expected outputs. The set stays in
 * memory until it is turned into named byte buffers, and those into files in a directory, next to
 * shell exports that hold their paths.
 */
#include "zor/writers/sample_set.hpp"

#include <fstream>
#include <stdexcept>

#include "zor/package/constants.hpp"
#include "zor/program_description/program_description.hpp"
#include "zor/writers/bootloader_image.hpp"
#include "zor/writers/device_config_file.hpp"
#include "zor/writers/package_writer.hpp"

namespace zor::writers {

namespace {

// `text` as one word for the shell, whatever it holds: single-quoted, with each
// single quote closed, escaped and reopened.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

constexpr std::uint32_t TILES = 64;
constexpr std::uint32_t STARTUP_MARK = 3;

enum : std::uint32_t { COMMAND_PAGE = 0, INPUT_PAGE = 1, OUTPUT_PAGE = 2 };

package::Blob blob(std::vector<std::uint8_t> bytes) {
  package::Blob result;
  // The digest has to be taken before the move, which leaves `bytes` without its content.
  result.digest = package::sha256(bytes);
  result.bytes = std::move(bytes);
  return result;
}

package::HostExchange host_exchange() {
  package::HostExchange exchange;
  exchange.startup_mark = STARTUP_MARK;
  exchange.command_page = COMMAND_PAGE;
  exchange.command_offset = 8;
  exchange.pages = {{COMMAND_PAGE, 64}, {INPUT_PAGE, 4096}, {OUTPUT_PAGE, 4096}};
  exchange.attach_order = {COMMAND_PAGE, INPUT_PAGE, OUTPUT_PAGE};

  // Inputs and outputs on separate pages: staged at once, driven in two phases.
  package::HostCall graph;
  graph.name = "graph";
  graph.command = 1;
  graph.phases = 2;
  // A slice gives a page, an offset in that page, an offset in the call's file and a size: the
  // second one puts file bytes 32 to 63 at page offset 256, so the file has 64 bytes without a
  // gap.
  graph.inputs = {{INPUT_PAGE, 0, 0, 32}, {INPUT_PAGE, 256, 32, 32}};
  graph.outputs = {{OUTPUT_PAGE, 0, 0, 48}, {OUTPUT_PAGE, 512, 48, 16}};

  // Outputs land on the inputs' bytes: streamed, two input and two output batches.
  package::HostCall stream;
  stream.name = "stream";
  stream.command = 2;
  stream.phases = 9;
  stream.inputs = {{INPUT_PAGE, 1024, 0, 24}, {INPUT_PAGE, 1048, 24, 24}};
  stream.outputs = {{INPUT_PAGE, 1024, 0, 24}, {INPUT_PAGE, 1048, 24, 24}};
  // Ends count slices from the start of the list, so 1 and 2 give each batch one slice of 24
  // bytes.
  stream.input_batch_ends = {1, 2};
  stream.output_batch_ends = {1, 2};

  exchange.calls = {graph, stream};
  return exchange;
}

package::HostExchange single_call_exchange(std::uint64_t call_bytes) {
  package::HostExchange exchange;
  exchange.startup_mark = STARTUP_MARK;
  exchange.command_page = COMMAND_PAGE;
  exchange.command_offset = 8;
  exchange.pages = {{COMMAND_PAGE, 64}, {INPUT_PAGE, call_bytes}, {OUTPUT_PAGE, call_bytes}};
  exchange.attach_order = {COMMAND_PAGE, INPUT_PAGE, OUTPUT_PAGE};
  package::HostCall call;
  call.name = "call";
  call.command = 1;
  call.phases = 1;
  call.inputs = {{INPUT_PAGE, 0, 0, call_bytes}};
  call.outputs = {{OUTPUT_PAGE, 0, 0, call_bytes}};
  exchange.calls = {call};
  return exchange;
}

std::vector<std::uint8_t> counting(std::size_t length, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(length);
  // The cast wraps at 256: starting from 0xB0, the byte at index 80 is 0.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// The sample's files around `exchange`, which tile 0's program description
// answers by `rules`.
SampleSet sample_set_of(package::HostExchange exchange, std::vector<program_description::Rule> rules) {
  SampleSet sample;
  auto& application = sample.application;
  application.compiler_version = "zor-sample 1";
  application.host_exchange = std::move(exchange);

  // Reads the exchange from `application`, since the parameter has just been moved from. The
  // encoded bytes become blob 0, and the tile loop relies on that position.
  program_description::ProgramDescription description{application.host_exchange, std::move(rules)};
  application.blobs.push_back(blob(program_description::encode(description)));
  // The other tiles share one blob of code; every fourth tile runs a longer program.
  application.blobs.push_back(blob(counting(3000, 0x10)));

  for (std::uint32_t tile = 0; tile < TILES; ++tile) {
    package::TileImage image;
    image.physical_tile = tile;
    image.entry_point = package::TILE_LOAD_BASE;
    const std::size_t blob_index = tile == 0 ? 0 : 1;
    // Tile 0 takes its whole blob. Of the rest, tile 8 loads all 3000 bytes and tile 5 the first
    // 705; the longest of the short programs, tile 63's 763 bytes, still fits in the shared blob.
    const auto file_size =
        static_cast<std::uint32_t>(tile == 0 ? application.blobs[0].bytes.size() : (tile % 4 == 0 ? 3000 : 700 + tile));
    // Memory reaches 16 bytes past the file content: tile 5 has 705 bytes from the blob in a
    // segment of 721.
    image.segments.push_back({package::TILE_LOAD_BASE, file_size + 16, blob_index, 0, file_size, 0});
    application.tiles.push_back(std::move(image));
  }
  application.device_config_writes = {{0x3048, 1}, {0x304C, 0x40}};

  sample.bootloader = write_bootloader_image(counting(600, 0xB0));
  sample.configuration = write_device_config(
      std::vector<package::DeviceConfigWrite>{{0x2000, 0xFFFFFFFF}, {0x302C, 7}, {0x3040, 0x11}, {0x3030, 1}});

  for (const auto& call : application.host_exchange.calls) {
    std::uint64_t input_length = 0;
    // The input must reach the furthest slice end, which is not the sum of the sizes, so slices
    // may come in any order or overlap.
    for (const auto& slice : call.inputs) input_length = std::max(input_length, slice.file_offset + slice.size);
    SampleCall sample_call{call.name, counting(input_length, 1), {}};
    // Needs a result for each call, so `rules` must cover every command in the exchange.
    sample_call.expected_output = *program_description::apply(description.rules, call, sample_call.input);
    sample.calls.push_back(std::move(sample_call));
  }
  return sample;
}

}  // namespace

SampleSet make_sample_set() {
  // The rules pair with the exchange by command number: 1 is graph, 2 is stream.
  return sample_set_of(host_exchange(), {{1, program_description::Operation::Xor, 0x5A},
                                         {2, program_description::Operation::Reverse, 0}});
}

SampleSet make_call_set(std::uint64_t call_bytes) {
  return sample_set_of(single_call_exchange(call_bytes), {{1, program_description::Operation::Xor, 0x5A}});
}

// Names in the result are relative; `directory` goes only into the exported paths, and nothing is
// written to disk here.
std::vector<SampleFile> sample_set_files(const std::filesystem::path& directory, const SampleSet& sample) {
  std::vector<SampleFile> files{{SAMPLE_PACKAGE, write_package(sample.application)},
                                {SAMPLE_BOOTLOADER, sample.bootloader},
                                {SAMPLE_CONFIGURATION, sample.configuration}};
  for (const auto& call : sample.calls) {
    files.push_back({call.name + ".input", call.input});
    files.push_back({call.name + ".expected", call.expected_output});
  }
  const std::string environment =
      "export ZOR_SMOKE_PACKAGE=" + shell_quoted((directory / SAMPLE_PACKAGE).string()) + "\n" +
      "export ZOR_BOOTLOADER=" + shell_quoted((directory / SAMPLE_BOOTLOADER).string()) + "\n" +
      "export ZOR_CONFIG=" + shell_quoted((directory / SAMPLE_CONFIGURATION).string()) + "\n" +
      "export ZOR_SMOKE_CALL=graph\n" + "export ZOR_SMOKE_INPUT=" + shell_quoted((directory / "graph.input").string()) +
      "\n" + "export ZOR_SMOKE_EXPECTED=" + shell_quoted((directory / "graph.expected").string()) + "\n";
  files.push_back({SAMPLE_ENVIRONMENT, std::vector<std::uint8_t>(environment.begin(), environment.end())});
  return files;
}

void write_sample_set(const std::filesystem::path& directory, const SampleSet& sample) {
  std::filesystem::create_directories(directory);
  // Made absolute so that the exported paths still hold when the environment file is sourced from
  // another working directory.
  const auto absolute = std::filesystem::absolute(directory);
  for (const SampleFile& file : sample_set_files(absolute, sample)) write_file(absolute / file.name, file.bytes);
}

}  // namespace zor::writers
