// Staging a host call's bytes: where each slice lies in the arena, copies in and
// out with the fences that order them against the register hand-over, the
// poison, the command word, batches and the overlap test.

#include "host_call_staging.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>

#include "zor/base/bytes.hpp"
#include "zor/base/try.hpp"
#include "zor/package/host_call_geometry.hpp"

namespace zor::driver {

namespace {

using bytes::fits;

struct SliceTexts {
  std::string_view missing_page;
  std::string_view outside_page;
  std::string_view outside_image;
};
constexpr SliceTexts INPUT{"missing input page", "input slice outside its page", "input slice outside the input image"};
constexpr SliceTexts OUTPUT{"missing output page", "output slice outside its page",
                            "output slice outside the output image"};

// The `size` arena bytes at `offset` of page `index`, refused unless they lie
// inside that page and the page inside the arena.
Result<std::uint8_t*> locate(const SessionPages& pages, std::uint32_t index, std::uint64_t offset, std::uint64_t size,
                             std::string_view missing, std::string_view outside) {
  auto page = pages.map.find(index);
  if (page == pages.map.end()) return tl::unexpected(DriverError::invalid(std::string(missing)));
  const HostPageRange& range = page->second;
  if (!fits(range.offset, range.size, pages.arena.size()) || !fits(offset, size, range.size)) {
    return tl::unexpected(DriverError::invalid(std::string(outside)));
  }
  return const_cast<std::uint8_t*>(pages.arena.data()) + range.offset + offset;
}

Result<std::uint8_t*> locate(const SessionPages& pages, const package::HostSlice& slice, const SliceTexts& texts) {
  return locate(pages, slice.page, slice.page_offset, slice.size, texts.missing_page, texts.outside_page);
}

}  // namespace

Result<std::size_t> host_image_length(std::span<const package::HostSlice> slices, std::string_view direction) {
  const std::optional<std::uint64_t> length = package::host_image_length(slices);
  if (!length) return tl::unexpected(DriverError::invalid(fmt::format("{} slice end out of range", direction)));
  return *length;
}

Result<std::vector<std::uint8_t>> blank_output_image(const package::HostCall& call) {
  auto length = ZOR_TRY(host_image_length(call.outputs, "output"));
  // The length comes from the package; an absurd one must not end the process.
  try {
    return std::vector<std::uint8_t>(length, 0);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return tl::unexpected(DriverError::invalid("output image too large"));
}

Result<> copy_input(SessionPages& pages, const package::HostCall& call, std::span<const std::uint8_t> input) {
  auto expected = ZOR_TRY(host_image_length(call.inputs, "input"));
  if (input.size() != expected) {
    return tl::unexpected(DriverError::invalid(fmt::format("{} expects {} bytes", call.name, expected)));
  }
  for (const package::HostSlice& slice : call.inputs) {
    ZOR_TRY(copy_input_slice(pages, slice, input));
  }
  return {};
}

Result<> copy_input_slice(SessionPages& pages, const package::HostSlice& slice, std::span<const std::uint8_t> input) {
  auto target = ZOR_TRY(locate(pages, slice, INPUT));
  if (!fits(slice.file_offset, slice.size, input.size())) {
    return tl::unexpected(DriverError::invalid(std::string(INPUT.outside_image)));
  }
  // An empty image has no storage; memcpy must not see its null pointer.
  if (slice.size != 0) std::memcpy(target, input.data() + slice.file_offset, slice.size);
  return {};
}

Result<std::vector<std::uint8_t>> copy_output(const SessionPages& pages, const package::HostCall& call) {
  auto image = ZOR_TRY(blank_output_image(call));
  // The device's writes to the pages happen before it cleared the register we
  // saw cleared; no page byte may be read ahead of that.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (const package::HostSlice& slice : call.outputs) {
    auto source = ZOR_TRY(locate(pages, slice, OUTPUT));
    if (slice.size != 0) std::memcpy(image.data() + slice.file_offset, source, slice.size);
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

void zero_uncovered_output(const package::HostCall& call, std::span<std::uint8_t> image) {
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
}

Result<> copy_output_into(const SessionPages& pages, const package::HostCall& call, std::span<std::uint8_t> image) {
  auto length = ZOR_TRY(host_image_length(call.outputs, "output"));
  if (image.size() != length) {
    return tl::unexpected(
        DriverError::invalid(fmt::format("{} output image is {} bytes, not {}", call.name, length, image.size())));
  }
  zero_uncovered_output(call, image);
  // The device's writes to the pages happen before it cleared the register we
  // saw cleared; no page byte may be read ahead of that.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (const package::HostSlice& slice : call.outputs) {
    auto source = ZOR_TRY(locate(pages, slice, OUTPUT));
    if (slice.size != 0) std::memcpy(image.data() + slice.file_offset, source, slice.size);
  }
  return {};
}

Result<> capture_output_slice(const SessionPages& pages, const package::HostSlice& slice, StreamedOutput& output) {
  ZOR_TRY(capture_output_slice_into(pages, slice, output.bytes));
  ++output.captured;
  return {};
}

Result<> capture_output_slice_into(const SessionPages& pages, const package::HostSlice& slice,
                                   std::span<std::uint8_t> image) {
  auto source = ZOR_TRY(locate(pages, slice, OUTPUT));
  if (!fits(slice.file_offset, slice.size, image.size())) {
    return tl::unexpected(DriverError::invalid(std::string(OUTPUT.outside_image)));
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (slice.size != 0) std::memcpy(image.data() + slice.file_offset, source, slice.size);
  return {};
}

Result<> poison_output(SessionPages& pages, const package::HostCall& call) {
  for (const package::HostSlice& slice : call.outputs) {
    auto target = ZOR_TRY(locate(pages, slice, OUTPUT));
    std::memset(target, OUTPUT_POISON, slice.size);
  }
  return {};
}

Result<> write_command_word(SessionPages& pages, std::uint32_t command_page, std::uint64_t command_offset,
                            std::uint32_t command) {
  auto target =
      ZOR_TRY(locate(pages, command_page, command_offset, 4, "missing command page", "command word outside its page"));
  bytes::store_le<std::uint32_t>(std::span<std::uint8_t>(target, 4), 0, command);
  // The command word ends the staging: everything staged is visible before the hand-over.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return {};
}

std::vector<HostBatch> host_batch_ranges(std::span<const std::uint32_t> ends, std::size_t slices) {
  const std::size_t count = host_batch_count(ends, slices);
  std::vector<HostBatch> batches;
  batches.reserve(count);
  for (std::size_t k = 0; k < count; ++k) batches.push_back(host_batch_at(ends, k));
  return batches;
}

std::size_t host_batch_count(std::span<const std::uint32_t> ends, std::size_t slices) {
  return ends.empty() ? slices : ends.size();
}

HostBatch host_batch_at(std::span<const std::uint32_t> ends, std::size_t k) {
  if (ends.empty()) return {k, k + 1};
  return {k == 0 ? 0 : ends[k - 1], ends[k]};
}

bool host_call_reuses_storage(const package::HostCall& call) { return package::host_call_shares_page_bytes(call); }

}  // namespace zor::driver
