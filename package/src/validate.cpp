// Structural checks over an application, run in a fixed order; the first rule
// that fails decides the error. Later stages index and copy without range
// checks of their own because these passed, and no sum here may wrap.

#include "zor/package/validate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zor/base/bytes.hpp"
#include "zor/base/try.hpp"
#include "zor/package/application.hpp"

namespace zor::package {

namespace {

// Held in 64 bits, so comparing it with a 64-bit sum never narrows the sum first.
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// The result converts to any `tl::expected` whose error is a PackageError, so a check of any value
// type can `return fail(...)` directly.
tl::unexpected<PackageError> fail(std::string message) {
  return tl::unexpected(PackageError::invalid(std::move(message)));
}

// a + b > limit, where a sum beyond 64 bits counts as exceeding.
tl::expected<void, PackageError> validate_device_config_writes(const std::vector<DeviceConfigWrite>& writes) {
  std::set<std::uint32_t> offsets;
  for (const DeviceConfigWrite& write : writes) {
    // `insert` reports false in `second` for an offset already present. Offsets 0, 4, 4 fail at
    // the third write, and 6 fails at once because 6 % 4 is 2; a misaligned offset never reaches
    // the set.
    if (write.offset % 4 != 0 || !offsets.insert(write.offset).second) {
      return fail("unaligned or duplicate device configuration write");
    }
  }
  return {};
}

tl::expected<void, PackageError> validate_segments(const TileImage& tile, const std::vector<Blob>& blobs) {
  for (const Segment& segment : tile.segments) {
    // Widening before the addition keeps the carry: 0xFFFFFFF0 + 0x20 gives 0x100000010 and is
    // refused below, where a 32-bit sum would wrap to 0x10 and look like a small address.
    const std::uint64_t end = std::uint64_t{segment.address} + segment.memory_size;
    if (end > U32_MAX) return fail("segment address overflow");
    // The order of the operands matters: `blobs[segment.blob]` is evaluated only after the index
    // was found to be in range. `end` is exclusive, so a segment may finish exactly at
    // TILE_MEMORY_END. `file_size` may be less than `memory_size`, but not more, and the bytes it
    // takes must lie inside the blob.
    const bool valid = segment.address >= TILE_MEMORY_BASE && end <= TILE_MEMORY_END &&
                       segment.file_size <= segment.memory_size && segment.blob < blobs.size() &&
                       bytes::fits(segment.blob_offset, segment.file_size, blobs[segment.blob].bytes.size());
    if (!valid) return fail(fmt::format("invalid segment on tile {}", tile.physical_tile));
  }
  return {};
}

tl::expected<void, PackageError> validate_no_overlap(const TileImage& tile) {
  // Segment ends fit in 32 bits: validate_segments ran first.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (const Segment& segment : tile.segments) {
    // An empty segment occupies no bytes, so it is left out; otherwise one whose address falls
    // inside another segment would be reported as overlapping it.
    if (segment.memory_size != 0) ranges.emplace_back(segment.address, segment.address + segment.memory_size);
  }
  // Once sorted by start, comparing neighbours is enough: if each range starts at or after the end
  // of the one before it, the ends rise too, and no range can reach back past its neighbour.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& [first_start, first_end] = ranges[i - 1];
    const auto& [second_start, second_end] = ranges[i];
    // Ranges are half-open, so touching ones pass: 0x100..0x200 followed by 0x200..0x300 is
    // accepted, while a second start of 0x1ff is refused.
    if (second_start < first_end) {
      return fail(fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}", tile.physical_tile,
                              first_start, first_end, second_start, second_end));
    }
  }
  return {};
}

tl::expected<void, PackageError> validate_tiles(const std::vector<TileImage>& tiles, const std::vector<Blob>& blobs) {
  std::set<std::uint32_t> seen;
  for (const TileImage& tile : tiles) {
    if (!seen.insert(tile.physical_tile).second) {
      return fail(fmt::format("duplicate physical tile {}", tile.physical_tile));
    }
    // This must come before the overlap check, which adds address and size without guarding
    // against a carry. The first failing tile ends the whole walk.
    ZOR_TRY(validate_segments(tile, blobs));
    ZOR_TRY(validate_no_overlap(tile));
  }
  return {};
}

tl::expected<void, PackageError> validate_bindings(const Application& application) {
  std::set<std::uint32_t> physical_tiles;
  for (const TileImage& tile : application.tiles) physical_tiles.insert(tile.physical_tile);
  // One set serves all three lists, so a name may not be repeated between them either: an input
  // and a weight both called "x" are refused.
  std::set<std::string> names;
  for (const auto* list : {&application.inputs, &application.outputs, &application.weights}) {
    for (const Binding& binding : *list) {
      if (binding.name.empty() || !names.insert(binding.name).second) {
        return fail(fmt::format("empty or duplicate binding {}", binding.name));
      }
      for (const RegionSlice& slice : binding.slices) {
        // Bounding the size by itself first keeps the next sum from wrapping 64 bits; with both
        // terms at most U32_MAX, it stays below 2^33.
        if (slice.size > U32_MAX) return fail(fmt::format("binding {} slice is too large", binding.name));
        const std::uint64_t end = std::uint64_t{slice.tile_address} + slice.size;
        if (end > U32_MAX) return fail("binding address overflow");
        // A slice may only name a tile that has an image in this application. Its end is
        // exclusive, as for segments, so it may equal TILE_MEMORY_END.
        if (!physical_tiles.contains(slice.tile) || slice.tile_address < TILE_MEMORY_BASE || end > TILE_MEMORY_END) {
          return fail(fmt::format("binding {} references invalid tile memory", binding.name));
        }
      }
    }
  }
  return {};
}

tl::expected<void, PackageError> validate_call_slices(const HostCall& call,
                                                      const std::map<std::uint32_t, std::uint64_t>& page_sizes) {
  for (const auto* slices : {&call.inputs, &call.outputs}) {
    for (const HostSlice& slice : *slices) {
      // `page_sizes` is keyed by the page's own index, not by its position in the page list, hence
      // the lookup instead of plain indexing.
      const auto page = page_sizes.find(slice.page);
      if (page == page_sizes.end()) return fail(fmt::format("host call {} references missing page", call.name));
      if (!bytes::fits(slice.page_offset, slice.size, page->second)) {
        return fail(fmt::format("host call {} exceeds page bounds", call.name));
      }
    }
  }
  return {};
}

tl::expected<void, PackageError> validate_host_exchange(const HostExchange& exchange) {
  std::map<std::uint32_t, std::uint64_t> page_sizes;
  // A repeated index overwrites the earlier entry, which leaves the map smaller than the list:
  // indices 0, 1, 1 make two entries for three pages, and the size comparison below catches it.
  for (const HostPage& page : exchange.pages) page_sizes[page.index] = page.size;
  if (page_sizes.size() < exchange.pages.size()) return fail("invalid host page table");
  for (std::uint32_t index : exchange.attach_order) {
    if (!page_sizes.contains(index)) return fail("invalid host page table");
  }

  // The command word matters only to an application that offers calls.
  if (!exchange.calls.empty()) {
    const auto command_page = page_sizes.find(exchange.command_page);
    // The lookup is tested first because `command_page->second` may not be read for a missing
    // page. All 4 bytes of the word must fit in the page, not just its first.
    if (command_page == page_sizes.end() || !bytes::fits(exchange.command_offset, 4, command_page->second)) {
      return fail("invalid host startup protocol");
    }
  }

  for (const HostCall& call : exchange.calls) {
    if (call.invocations == 0) return fail(fmt::format("host call {} has no invocations", call.name));
    // Both batch lists are checked against their slice counts before the slices themselves, so a
    // call with faults in both reports the batch boundary.
    ZOR_TRY(validate_host_batch_ends(call, "input", call.input_batch_ends, call.inputs.size()));
    ZOR_TRY(validate_host_batch_ends(call, "output", call.output_batch_ends, call.outputs.size()));
    ZOR_TRY(validate_call_slices(call, page_sizes));
  }
  return {};
}

}  // namespace

tl::expected<void, PackageError> validate_host_batch_ends(const HostCall& call, std::string_view direction,
                                                          std::span<const std::uint32_t> ends, std::size_t count) {
  // No boundaries at all is accepted for any number of slices; the rules below apply only once at
  // least one is given.
  if (ends.empty()) return {};
  std::uint64_t previous = 0;
  for (std::uint32_t end : ends) {
    // Each end is the exclusive, cumulative slice index of its batch, so ends must rise strictly
    // and no batch may be empty. With 5 slices, {2, 5} means slices 0 to 1 and 2 to 4; {2, 2, 5}
    // fails at the second 2, and {0, 5} at the 0.
    if (end <= previous || end > count) {
      return fail(fmt::format("host call {} has invalid {} batch boundary {}", call.name, direction, end));
    }
    previous = end;
  }
  // The last end must reach the count, or trailing slices would belong to no batch: {2, 4} over 5
  // slices is reported as covering 4 of 5.
  if (previous != count) {
    return fail(fmt::format("host call {} {} batches cover {} of {} slices", call.name, direction, previous, count));
  }
  return {};
}

tl::expected<void, PackageError> Application::validate() const {
  // Checked first, so an application without tiles gets this error whatever else is wrong with it.
  // The stages below each return at their first failure.
  if (tiles.empty()) return fail("application has no tiles");
  ZOR_TRY(validate_device_config_writes(device_config_writes));
  ZOR_TRY(validate_tiles(tiles, blobs));
  ZOR_TRY(validate_bindings(*this));
  return validate_host_exchange(host_exchange);
}

}  // namespace zor::package
