// Staging a host call's bytes: where each slice lies in the arena, copies in and
// out with the fences that order them against the register hand-over, the
// poison, the command word, batches and the overlap test.

#include "zor/driver/host_call_staging.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace zor::driver {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t length) {
  return offset <= length && size <= length - offset;
}

struct SliceTexts {
  std::string_view missing_page;
  std::string_view outside_page;
  std::string_view outside_image;
};
constexpr SliceTexts kInput{"missing input page", "input slice outside its page", "input slice outside the input image"};
constexpr SliceTexts kOutput{"missing output page", "output slice outside its page",
                             "output slice outside the output image"};

// The `size` arena bytes at `offset` of page `index`, refused unless they lie
// inside that page and the page inside the arena.
Result<std::uint8_t*> locate(std::span<const std::uint8_t> arena, const HostPageMap& pages, std::uint32_t index,
                             std::uint64_t offset, std::uint64_t size, std::string_view missing,
                             std::string_view outside) {
  auto page = pages.find(index);
  if (page == pages.end()) return tl::unexpected(DriverError::invalid(std::string(missing)));
  const HostPageRange& range = page->second;
  if (!fits(range.offset, range.size, arena.size()) || !fits(offset, size, range.size)) {
    return tl::unexpected(DriverError::invalid(std::string(outside)));
  }
  return const_cast<std::uint8_t*>(arena.data()) + range.offset + offset;
}

Result<std::uint8_t*> locate(std::span<const std::uint8_t> arena, const HostPageMap& pages,
                             const package::HostSlice& slice, const SliceTexts& texts) {
  return locate(arena, pages, slice.page, slice.page_offset, slice.size, texts.missing_page, texts.outside_page);
}

}  // namespace

Result<std::size_t> host_image_length(std::span<const package::HostSlice> slices, std::string_view direction) {
  std::uint64_t length = 0;
  for (const package::HostSlice& slice : slices) {
    if (slice.size > kMax - slice.file_offset) {
      return tl::unexpected(DriverError::invalid(fmt::format("{} slice end out of range", direction)));
    }
    length = std::max(length, slice.file_offset + slice.size);
  }
  return length;
}

Result<std::vector<std::uint8_t>> blank_output_image(const package::HostCall& call) {
  auto length = host_image_length(call.outputs, "output");
  if (!length) return tl::unexpected(std::move(length.error()));
  // The length comes from the package; an absurd one must not end the process.
  try {
    return std::vector<std::uint8_t>(*length, 0);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return tl::unexpected(DriverError::invalid("output image too large"));
}

Result<> copy_input(HostBuffer& arena, const HostPageMap& pages, const package::HostCall& call,
                    std::span<const std::uint8_t> input) {
  auto expected = host_image_length(call.inputs, "input");
  if (!expected) return tl::unexpected(std::move(expected.error()));
  if (input.size() != *expected) {
    return tl::unexpected(DriverError::invalid(fmt::format("{} expects {} bytes", call.name, *expected)));
  }
  for (const package::HostSlice& slice : call.inputs) {
    if (auto copied = copy_input_slice(arena, pages, slice, input); !copied) return copied;
  }
  return {};
}

Result<> copy_input_slice(HostBuffer& arena, const HostPageMap& pages, const package::HostSlice& slice,
                          std::span<const std::uint8_t> input) {
  auto target = locate(arena.bytes(), pages, slice, kInput);
  if (!target) return tl::unexpected(std::move(target.error()));
  if (!fits(slice.file_offset, slice.size, input.size())) {
    return tl::unexpected(DriverError::invalid(std::string(kInput.outside_image)));
  }
  // An empty image has no storage; memcpy must not see its null pointer.
  if (slice.size != 0) std::memcpy(*target, input.data() + slice.file_offset, slice.size);
  return {};
}

Result<std::vector<std::uint8_t>> copy_output(const HostBuffer& arena, const HostPageMap& pages,
                                              const package::HostCall& call) {
  auto image = blank_output_image(call);
  if (!image) return image;
  // The device's writes to the pages happen before it cleared the register we
  // saw cleared; no page byte may be read ahead of that.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (const package::HostSlice& slice : call.outputs) {
    auto source = locate(arena.bytes(), pages, slice, kOutput);
    if (!source) return tl::unexpected(std::move(source.error()));
    if (slice.size != 0) std::memcpy(image->data() + slice.file_offset, *source, slice.size);
  }
  return image;
}

namespace {

// Zeroes the bytes of `image` that no slice covers; `slices` in file-offset
// order. The image ends where the furthest slice does, so only gaps are left.
void zero_uncovered(std::span<const package::HostSlice> slices, std::span<std::uint8_t> image) {
  std::uint64_t covered_to = 0;
  for (const package::HostSlice& slice : slices) {
    if (slice.file_offset > covered_to) std::memset(image.data() + covered_to, 0, slice.file_offset - covered_to);
    covered_to = std::max(covered_to, slice.file_offset + slice.size);
  }
}

}  // namespace

Result<> copy_output_into(const HostBuffer& arena, const HostPageMap& pages, const package::HostCall& call,
                          std::span<std::uint8_t> image) {
  auto length = host_image_length(call.outputs, "output");
  if (!length) return tl::unexpected(std::move(length.error()));
  if (image.size() != *length) {
    return tl::unexpected(
        DriverError::invalid(fmt::format("{} output image is {} bytes, not {}", call.name, *length, image.size())));
  }
  auto by_offset = [](const package::HostSlice& a, const package::HostSlice& b) {
    return a.file_offset < b.file_offset;
  };
  if (std::is_sorted(call.outputs.begin(), call.outputs.end(), by_offset)) {
    zero_uncovered(call.outputs, image);
  } else {
    std::vector<package::HostSlice> sorted = call.outputs;
    std::sort(sorted.begin(), sorted.end(), by_offset);
    zero_uncovered(sorted, image);
  }
  // The device's writes to the pages happen before it cleared the register we
  // saw cleared; no page byte may be read ahead of that.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (const package::HostSlice& slice : call.outputs) {
    auto source = locate(arena.bytes(), pages, slice, kOutput);
    if (!source) return tl::unexpected(std::move(source.error()));
    if (slice.size != 0) std::memcpy(image.data() + slice.file_offset, *source, slice.size);
  }
  return {};
}

Result<> capture_output_slice(const HostBuffer& arena, const HostPageMap& pages, const package::HostSlice& slice,
                              StreamedOutput& output) {
  auto source = locate(arena.bytes(), pages, slice, kOutput);
  if (!source) return tl::unexpected(std::move(source.error()));
  if (!fits(slice.file_offset, slice.size, output.bytes.size())) {
    return tl::unexpected(DriverError::invalid(std::string(kOutput.outside_image)));
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (slice.size != 0) std::memcpy(output.bytes.data() + slice.file_offset, *source, slice.size);
  ++output.captured;
  return {};
}

Result<> poison_output(HostBuffer& arena, const HostPageMap& pages, const package::HostCall& call) {
  for (const package::HostSlice& slice : call.outputs) {
    auto target = locate(arena.bytes(), pages, slice, kOutput);
    if (!target) return tl::unexpected(std::move(target.error()));
    std::memset(*target, kOutputPoison, slice.size);
  }
  return {};
}

Result<> write_command_word(HostBuffer& arena, const HostPageMap& pages, std::uint32_t command_page,
                            std::uint64_t command_offset, std::uint32_t command) {
  auto target = locate(arena.bytes(), pages, command_page, command_offset, 4, "missing command page",
                       "command word outside its page");
  if (!target) return tl::unexpected(std::move(target.error()));
  const std::uint8_t word[4] = {static_cast<std::uint8_t>(command), static_cast<std::uint8_t>(command >> 8),
                                static_cast<std::uint8_t>(command >> 16), static_cast<std::uint8_t>(command >> 24)};
  std::memcpy(*target, word, sizeof word);
  // The command word ends the staging: everything staged is visible before the hand-over.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return {};
}

std::vector<HostBatch> host_batch_ranges(std::span<const std::uint32_t> ends, std::size_t slices) {
  std::vector<HostBatch> batches;
  if (ends.empty()) {
    batches.reserve(slices);
    for (std::size_t i = 0; i < slices; ++i) batches.push_back({i, i + 1});
    return batches;
  }
  batches.reserve(ends.size());
  std::size_t first = 0;
  for (std::uint32_t end : ends) {
    batches.push_back({first, end});
    first = end;
  }
  return batches;
}

bool host_call_reuses_storage(const package::HostCall& call) {
  struct Occupied {
    std::uint32_t page;
    std::uint64_t start;
    std::uint64_t end;
  };
  std::vector<Occupied> occupied;
  occupied.reserve(call.inputs.size() + call.outputs.size());
  auto overlaps = [&](const package::HostSlice& slice) {
    const std::uint64_t start = slice.page_offset;
    const std::uint64_t end = slice.size > kMax - start ? kMax : start + slice.size;
    const bool hit = std::any_of(occupied.begin(), occupied.end(), [&](const Occupied& range) {
      return range.page == slice.page && range.start < end && range.end > start;
    });
    occupied.push_back({slice.page, start, end});
    return hit;
  };
  return std::any_of(call.inputs.begin(), call.inputs.end(), overlaps) ||
         std::any_of(call.outputs.begin(), call.outputs.end(), overlaps);
}

}  // namespace zor::driver
