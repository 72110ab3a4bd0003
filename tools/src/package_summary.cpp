/*
 * Renders an application as readable text or as a single JSON object, reading it and changing
 * nothing. The two summary functions walk the same sections in the same order, each with its own
 * small helpers for bindings and host slices, so a change to one normally needs its match in the
 * other. They differ in detail: the text only counts a call's slices where the JSON lists them,
 * and it shows addresses in hexadecimal where the JSON has plain numbers.
 */
#include "package_summary.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "zor/package/host_call_geometry.hpp"

namespace zor::tools {

namespace {

using namespace zor::package;

// Only a count of exactly 1 takes the singular: "0 slices", "1 slice", "2 slices".
std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

// A call's input or output length, what a caller prepares for it ("24 bytes").
std::string image_bytes(const std::vector<HostSlice>& slices) {
  const std::optional<std::uint64_t> length = host_image_length(slices);
  // A missing length gets words of its own, so it cannot be mistaken for a call of 0 bytes.
  return length ? plural(*length, "byte", "bytes") : "too many bytes";
}

// Appends a heading with the count, then a line for each binding and, indented below it, one for
// each of its slices. An empty list still gets its heading, such as "weights: 0".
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
  // Without batch ends the text stops at the count. Six slices with ends 4 and 6 read "6 slices in
  // batches ending at [4, 6]".
  if (!batch_ends.empty()) out += fmt::format(" in batches ending at [{}]", fmt::join(batch_ends, ", "));
  return out;
}

using Json = nlohmann::ordered_json;

Json json_image_bytes(const std::vector<HostSlice>& slices) {
  const std::optional<std::uint64_t> length = host_image_length(slices);
  // Null marks a length that could not be given and stays distinct from a real 0. Both branches
  // are wrapped in Json because the conditional needs one common type.
  return length ? Json(*length) : Json(nullptr);
}

Json json_bindings(const std::vector<Binding>& bindings) {
  // Starting from an explicit array makes an empty list print as [] and not as null.
  Json list = Json::array();
  for (const Binding& binding : bindings) {
    Json slices = Json::array();
    for (const RegionSlice& slice : binding.slices) {
      // A braced list becomes a JSON object only while each element is a pair that starts with a
      // string; otherwise it would turn into an array of arrays.
      slices.push_back({{"tile", slice.tile},
                        {"tile_address", slice.tile_address},
                        {"file_offset", slice.file_offset},
                        {"size", slice.size}});
    }
    list.push_back({{"name", binding.name}, {"dtype", binding.dtype}, {"shape", binding.shape}, {"slices", slices}});
  }
  return list;
}

Json json_host_slices(const std::vector<HostSlice>& slices) {
  Json list = Json::array();
  for (const HostSlice& slice : slices) {
    list.push_back({{"page", slice.page},
                    {"page_offset", slice.page_offset},
                    {"file_offset", slice.file_offset},
                    {"size", slice.size}});
  }
  return list;
}

}  // namespace

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The zero padding keeps two digits for each byte, so 0x0a 0xff gives "0aff" and not the
  // ambiguous "aff".
  for (std::uint8_t byte : bytes) out += fmt::format("{:02x}", byte);
  return out;
}

std::string summary_text(const Application& app) {
  std::string out;
  out += fmt::format("compiler version: {}\n", app.compiler_version);
  out += fmt::format("build digest: {}\n", hex(app.build_digest()));

  out += fmt::format("tiles: {}\n", app.tiles.size());
  for (const TileImage& tile : app.tiles) {
    // The line is left open here; the branch below finishes it with the image's extent or with "no
    // image", and either one supplies the newline.
    out += fmt::format("  tile {}: entry point 0x{:x}, command address 0x{:x}, diagnostic address 0x{:x}, {}",
                       tile.physical_tile, tile.entry_point, tile.command_address, tile.diagnostic_address,
                       plural(tile.segments.size(), "segment", "segments"));
    if (auto extent = tile_extent(tile)) {
      out += fmt::format(", image {} bytes at 0x{:x}\n", extent->bytes, extent->load_base);
    } else {
      out += ", no image\n";
    }
  }

  out += fmt::format("blobs: {}\n", app.blobs.size());
  // The number shown is the blob's position in the list. The JSON carries no such number, so there
  // the place in the array stands for it.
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
    // The arguments are matched to the placeholders by position: byte lengths, command, phases and
    // invocations first, then the slice counts with their batch ends. A new field has to go into
    // the format and the argument list at the same place.
    out +=
        fmt::format("    {}: {} in, {} out, command {}, {}, {}, inputs {}, outputs {}\n", call.name,
                    image_bytes(call.inputs), image_bytes(call.outputs), call.command,
                    plural(call.phases, "phase", "phases"), plural(call.invocations, "invocation", "invocations"),
                    text_slices(call.inputs, call.input_batch_ends), text_slices(call.outputs, call.output_batch_ends));
  }

  out += fmt::format("entry points: {}\n", app.entry_points.size());
  for (const EntryPoint& entry : app.entry_points) {
    out += fmt::format("  {}: command {}", entry.name, entry.command);
    // A count of zero is left out to keep the line short; the JSON has external_syncs in each
    // entry.
    out += entry.external_syncs != 0 ? fmt::format(", {} external syncs\n", entry.external_syncs) : "\n";
  }

  out += fmt::format("device configuration writes: {}\n", app.device_config_writes.size());
  for (const DeviceConfigWrite& write : app.device_config_writes) {
    out += fmt::format("  0x{:x} = 0x{:x}\n", write.offset, write.value);
  }
  return out;
}

std::string summary_json(const Application& app) {
  Json json;
  json["compiler_version"] = app.compiler_version;
  json["build_digest"] = hex(app.build_digest());

  // Set before the loop so that the key is there, as [], even when there are no tiles.
  json["tiles"] = Json::array();
  for (const TileImage& tile : app.tiles) {
    // A tile without an extent gets 0 for both load_base and image_bytes, not null. A reader
    // should look at image_bytes, since 0 could also be a load address.
    const auto extent = tile_extent(tile);
    json["tiles"].push_back({{"physical_tile", tile.physical_tile},
                             {"entry_point", tile.entry_point},
                             {"command_address", tile.command_address},
                             {"diagnostic_address", tile.diagnostic_address},
                             {"segments", tile.segments.size()},
                             {"load_base", extent ? extent->load_base : 0},
                             {"image_bytes", extent ? extent->bytes : 0}});
  }
  json["blobs"] = Json::array();
  for (const Blob& blob : app.blobs)
    json["blobs"].push_back({{"size", blob.bytes.size()}, {"sha256", hex(blob.digest)}});

  json["inputs"] = json_bindings(app.inputs);
  json["outputs"] = json_bindings(app.outputs);
  json["weights"] = json_bindings(app.weights);

  const HostExchange& exchange = app.host_exchange;
  // Pages and calls are gathered first because the host_exchange object below is written as one
  // nested literal.
  Json pages = Json::array();
  for (const HostPage& page : exchange.pages) pages.push_back({{"index", page.index}, {"size", page.size}});
  Json calls = Json::array();
  for (const HostCall& call : exchange.calls) {
    // The lengths go through json_image_bytes and may be null, while the slice lists are arrays
    // even when empty.
    calls.push_back({{"name", call.name},
                     {"command", call.command},
                     {"phases", call.phases},
                     {"invocations", call.invocations},
                     {"input_bytes", json_image_bytes(call.inputs)},
                     {"output_bytes", json_image_bytes(call.outputs)},
                     {"inputs", json_host_slices(call.inputs)},
                     {"outputs", json_host_slices(call.outputs)},
                     {"input_batch_ends", call.input_batch_ends},
                     {"output_batch_ends", call.output_batch_ends}});
  }
  json["host_exchange"] = {{"startup_mark", exchange.startup_mark},     {"command_page", exchange.command_page},
                           {"command_offset", exchange.command_offset}, {"pages", pages},
                           {"attach_order", exchange.attach_order},     {"calls", calls}};

  json["entry_points"] = Json::array();
  for (const EntryPoint& entry : app.entry_points) {
    json["entry_points"].push_back(
        {{"name", entry.name}, {"command", entry.command}, {"external_syncs", entry.external_syncs}});
  }
  json["device_config_writes"] = Json::array();
  for (const DeviceConfigWrite& write : app.device_config_writes) {
    // Written as plain numbers, because JSON has no hexadecimal form: an offset the text shows as
    // 0x10 is 16 here.
    json["device_config_writes"].push_back({{"offset", write.offset}, {"value", write.value}});
  }
  // Names that are not valid UTF-8 get replacement characters; by default dump would throw and no
  // summary would be printed. The newline matches the end of the text form, so callers can print
  // either as it is.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace zor::tools
