#include "package_summary.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>

#include "json_writer.hpp"

namespace zor::tools {

namespace {

using namespace zor::package;

// Image length and load base of a tile, as the loader would rebuild it; nothing
// for a tile without segments.
struct ImageExtent {
  std::uint32_t load_base = 0;
  std::uint64_t bytes = 0;
};

std::optional<ImageExtent> image_extent(const TileImage& tile) {
  if (tile.segments.empty()) return std::nullopt;
  ImageExtent extent{tile.segments[0].address, 0};
  for (const Segment& segment : tile.segments) extent.load_base = std::min(extent.load_base, segment.address);
  for (const Segment& segment : tile.segments) {
    extent.bytes =
        std::max<std::uint64_t>(extent.bytes, std::uint64_t{segment.address} - extent.load_base + segment.memory_size);
  }
  return extent;
}

std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

void text_bindings(std::string& out, std::string_view title, const std::vector<Binding>& bindings) {
  out += fmt::format("{}: {}\n", title, bindings.size());
  for (const Binding& binding : bindings) {
    out += fmt::format("  {} {} [{}], {}\n", binding.name, binding.dtype, fmt::join(binding.shape, ", "),
                       plural(binding.slices.size(), "slice", "slices"));
    for (const RegionSlice& slice : binding.slices) {
      out += fmt::format("    tile {} at 0x{:x}: {} bytes from offset {}\n", slice.tile, slice.tile_address, slice.size,
                         slice.file_offset);
    }
  }
}

std::string text_slices(const std::vector<HostSlice>& slices, const std::vector<std::uint32_t>& batch_ends) {
  std::string out = plural(slices.size(), "slice", "slices");
  if (!batch_ends.empty()) out += fmt::format(" in batches ending at [{}]", fmt::join(batch_ends, ", "));
  return out;
}

void json_bindings(JsonWriter& json, std::string_view title, const std::vector<Binding>& bindings) {
  json.key(title);
  json.begin_array();
  for (const Binding& binding : bindings) {
    json.begin_object();
    json.key("name"), json.value(binding.name);
    json.key("dtype"), json.value(binding.dtype);
    json.key("shape"), json.begin_array();
    for (std::uint32_t dimension : binding.shape) json.value(std::uint64_t{dimension});
    json.end_array();
    json.key("slices"), json.begin_array();
    for (const RegionSlice& slice : binding.slices) {
      json.begin_object();
      json.key("tile"), json.value(std::uint64_t{slice.tile});
      json.key("tile_address"), json.value(std::uint64_t{slice.tile_address});
      json.key("file_offset"), json.value(slice.file_offset);
      json.key("size"), json.value(slice.size);
      json.end_object();
    }
    json.end_array();
    json.end_object();
  }
  json.end_array();
}

void json_u32_array(JsonWriter& json, std::string_view name, const std::vector<std::uint32_t>& values) {
  json.key(name);
  json.begin_array();
  for (std::uint32_t value : values) json.value(std::uint64_t{value});
  json.end_array();
}

void json_host_slices(JsonWriter& json, std::string_view name, const std::vector<HostSlice>& slices) {
  json.key(name);
  json.begin_array();
  for (const HostSlice& slice : slices) {
    json.begin_object();
    json.key("page"), json.value(std::uint64_t{slice.page});
    json.key("page_offset"), json.value(slice.page_offset);
    json.key("file_offset"), json.value(slice.file_offset);
    json.key("size"), json.value(slice.size);
    json.end_object();
  }
  json.end_array();
}

}  // namespace

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t byte : bytes) out += fmt::format("{:02x}", byte);
  return out;
}

std::string summary_text(const Application& app) {
  std::string out;
  out += fmt::format("compiler version: {}\n", app.compiler_version);
  out += fmt::format("build digest: {}\n", hex(app.build_digest()));

  out += fmt::format("tiles: {}\n", app.tiles.size());
  for (const TileImage& tile : app.tiles) {
    out += fmt::format("  tile {}: entry point 0x{:x}, command address 0x{:x}, diagnostic address 0x{:x}, {}",
                       tile.physical_tile, tile.entry_point, tile.command_address, tile.diagnostic_address,
                       plural(tile.segments.size(), "segment", "segments"));
    if (auto extent = image_extent(tile)) {
      out += fmt::format(", image {} bytes at 0x{:x}\n", extent->bytes, extent->load_base);
    } else {
      out += ", no image\n";
    }
  }

  out += fmt::format("blobs: {}\n", app.blobs.size());
  for (std::size_t i = 0; i < app.blobs.size(); ++i) {
    out += fmt::format("  blob {}: {} bytes, sha256 {}\n", i, app.blobs[i].bytes.size(), hex(app.blobs[i].digest));
  }

  text_bindings(out, "inputs", app.inputs);
  text_bindings(out, "outputs", app.outputs);
  text_bindings(out, "weights", app.weights);

  const HostExchange& exchange = app.host_exchange;
  out += fmt::format("host exchange: startup mark {}, command word on page {} at offset {}\n", exchange.startup_mark,
                     exchange.command_page, exchange.command_offset);
  out += fmt::format("  pages: {}\n", exchange.pages.size());
  for (const HostPage& page : exchange.pages) out += fmt::format("    page {}: {} bytes\n", page.index, page.size);
  out += fmt::format("  attach order: [{}]\n", fmt::join(exchange.attach_order, ", "));
  out += fmt::format("  calls: {}\n", exchange.calls.size());
  for (const HostCall& call : exchange.calls) {
    out +=
        fmt::format("    {}: command {}, {}, {}, inputs {}, outputs {}\n", call.name, call.command,
                    plural(call.phases, "phase", "phases"), plural(call.invocations, "invocation", "invocations"),
                    text_slices(call.inputs, call.input_batch_ends), text_slices(call.outputs, call.output_batch_ends));
  }

  out += fmt::format("entry points: {}\n", app.entry_points.size());
  for (const EntryPoint& entry : app.entry_points) {
    out += fmt::format("  {}: command {}", entry.name, entry.command);
    out += entry.external_syncs != 0 ? fmt::format(", {} external syncs\n", entry.external_syncs) : "\n";
  }

  out += fmt::format("device configuration writes: {}\n", app.device_config_writes.size());
  for (const DeviceConfigWrite& write : app.device_config_writes) {
    out += fmt::format("  0x{:x} = 0x{:x}\n", write.offset, write.value);
  }
  return out;
}

std::string summary_json(const Application& app) {
  JsonWriter json;
  json.begin_object();
  json.key("compiler_version"), json.value(app.compiler_version);
  json.key("build_digest"), json.value(hex(app.build_digest()));

  json.key("tiles"), json.begin_array();
  for (const TileImage& tile : app.tiles) {
    json.begin_object();
    json.key("physical_tile"), json.value(std::uint64_t{tile.physical_tile});
    json.key("entry_point"), json.value(std::uint64_t{tile.entry_point});
    json.key("command_address"), json.value(std::uint64_t{tile.command_address});
    json.key("diagnostic_address"), json.value(std::uint64_t{tile.diagnostic_address});
    json.key("segments"), json.value(std::uint64_t{tile.segments.size()});
    const auto extent = image_extent(tile);
    json.key("load_base"), json.value(std::uint64_t{extent ? extent->load_base : 0});
    json.key("image_bytes"), json.value(extent ? extent->bytes : 0);
    json.end_object();
  }
  json.end_array();

  json.key("blobs"), json.begin_array();
  for (const Blob& blob : app.blobs) {
    json.begin_object();
    json.key("size"), json.value(std::uint64_t{blob.bytes.size()});
    json.key("sha256"), json.value(hex(blob.digest));
    json.end_object();
  }
  json.end_array();

  json_bindings(json, "inputs", app.inputs);
  json_bindings(json, "outputs", app.outputs);
  json_bindings(json, "weights", app.weights);

  const HostExchange& exchange = app.host_exchange;
  json.key("host_exchange"), json.begin_object();
  json.key("startup_mark"), json.value(std::uint64_t{exchange.startup_mark});
  json.key("command_page"), json.value(std::uint64_t{exchange.command_page});
  json.key("command_offset"), json.value(exchange.command_offset);
  json.key("pages"), json.begin_array();
  for (const HostPage& page : exchange.pages) {
    json.begin_object();
    json.key("index"), json.value(std::uint64_t{page.index});
    json.key("size"), json.value(page.size);
    json.end_object();
  }
  json.end_array();
  json_u32_array(json, "attach_order", exchange.attach_order);
  json.key("calls"), json.begin_array();
  for (const HostCall& call : exchange.calls) {
    json.begin_object();
    json.key("name"), json.value(call.name);
    json.key("command"), json.value(std::uint64_t{call.command});
    json.key("phases"), json.value(std::uint64_t{call.phases});
    json.key("invocations"), json.value(std::uint64_t{call.invocations});
    json_host_slices(json, "inputs", call.inputs);
    json_host_slices(json, "outputs", call.outputs);
    json_u32_array(json, "input_batch_ends", call.input_batch_ends);
    json_u32_array(json, "output_batch_ends", call.output_batch_ends);
    json.end_object();
  }
  json.end_array();
  json.end_object();

  json.key("entry_points"), json.begin_array();
  for (const EntryPoint& entry : app.entry_points) {
    json.begin_object();
    json.key("name"), json.value(entry.name);
    json.key("command"), json.value(std::uint64_t{entry.command});
    json.key("external_syncs"), json.value(std::uint64_t{entry.external_syncs});
    json.end_object();
  }
  json.end_array();

  json.key("device_config_writes"), json.begin_array();
  for (const DeviceConfigWrite& write : app.device_config_writes) {
    json.begin_object();
    json.key("offset"), json.value(std::uint64_t{write.offset});
    json.key("value"), json.value(std::uint64_t{write.value});
    json.end_object();
  }
  json.end_array();
  json.end_object();
  return json.text() + "\n";
}

}  // namespace zor::tools
