#include "blob_arena.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

#include "huge_page_memory.hpp"

namespace zor::package::detail {

namespace {

constexpr std::size_t CACHE_LINE_BYTES = 64;
static_assert(BlobArena::HUGE_PAGE_BYTES == HugePageMemory::HUGE_PAGE_BYTES);

std::size_t round_up(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

}  // namespace

// Anonymous memory of `size` bytes (a multiple of a huge page) at an address
// aligned to a huge page.
struct BlobArena::Region {
  HugePageMemory memory;
  std::uint8_t* bytes;
  std::size_t size;

  explicit Region(std::size_t region_size) : memory(region_size), bytes(memory.bytes()), size(memory.size()) {}
};

BlobBytes BlobArena::allocate(std::size_t size) {
  expected_ -= std::min<std::uint64_t>(expected_, size);
  if (size == 0) return {};
  if (size > SIZE_MAX - 2 * HUGE_PAGE_BYTES) throw std::bad_alloc();  // no region could be mapped for it
  if (!region_ || region_->size - used_ < size) {
    // The blobs still expected, as far as one region goes.
    const std::size_t still_expected = std::min<std::size_t>(expected_, REGION_BYTES);
    const std::size_t wanted = std::max(size, std::min(size + still_expected, REGION_BYTES));
    if (size < SHARED_FROM_BYTES || wanted < HUGE_PAGE_BYTES) {
      std::shared_ptr<std::uint8_t[]> storage = std::make_shared_for_overwrite<std::uint8_t[]>(size);
      std::uint8_t* data = storage.get();
      return BlobBytes(std::move(storage), std::span(data, size), true);
    }
    region_ = std::make_shared<Region>(round_up(wanted, HUGE_PAGE_BYTES));
    used_ = 0;
  }
  std::uint8_t* data = region_->bytes + used_;
  // Each blob starts on a cache line of its own.
  used_ = std::min(region_->size, round_up(used_ + size, CACHE_LINE_BYTES));
  return BlobBytes(region_, std::span(data, size));
}

void BlobArena::shrink_latest(BlobBytes& latest, std::size_t size) {
  if (size >= latest.size()) return;
  expected_ += latest.size() - size;
  if (region_ && latest.data() >= region_->bytes && latest.data() < region_->bytes + region_->size) {
    const auto offset = static_cast<std::size_t>(latest.data() - region_->bytes);
    if (std::min(region_->size, round_up(offset + latest.size(), CACHE_LINE_BYTES)) == used_) {
      used_ = std::min(region_->size, round_up(offset + size, CACHE_LINE_BYTES));
    }
  }
  latest.resize(size);
}

}  // namespace zor::package::detail
