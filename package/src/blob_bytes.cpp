/*
 * Holds a run of bytes as a shared owner plus a pointer and a size, so the bytes may fill storage
 * of their own or lie inside a larger region that the owner keeps alive. Copying duplicates the
 * bytes into separate storage, while moving hands over the owner and leaves the source empty.
 * Growing and keep_alone go through the same copying helper, so both may change the address of the
 * bytes.
 */
#include "zor/package/blob_bytes.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zor::package {

namespace {

// `size` bytes of storage of their own holding a copy of `bytes` (as many as
// fit), the rest zero.
BlobBytes copied(std::span<const std::uint8_t> bytes, std::size_t size) {
  if (size == 0) return {};
  std::shared_ptr<std::uint8_t[]> storage = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  const std::size_t kept = std::min(size, bytes.size());
  if (kept != 0) std::memcpy(storage.get(), bytes.data(), kept);
  // The storage arrives uninitialised, so the tail must be cleared: growing 3 bytes to 5 copies 3
  // and zeroes 2.
  std::memset(storage.get() + kept, 0, size - kept);
  std::uint8_t* data = storage.get();
  return BlobBytes(std::move(storage), std::span(data, size), true);
}

}  // namespace

BlobBytes::BlobBytes(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto owned = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  data_ = owned->data();
  size_ = owned->size();
  owner_ = std::move(owned);
  alone_ = true;
}

BlobBytes::BlobBytes(const BlobBytes& other) : BlobBytes(copied(other, other.size())) {}

BlobBytes& BlobBytes::operator=(const BlobBytes& other) {
  // The copy is complete before the move assignment starts, so a failed allocation leaves the old
  // contents in place.
  if (this != &other) *this = copied(other, other.size());
  return *this;
}

BlobBytes::BlobBytes(BlobBytes&& other) noexcept
    : owner_(std::move(other.owner_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      alone_(std::exchange(other.alone_, false)) {}

BlobBytes& BlobBytes::operator=(BlobBytes&& other) noexcept {
  if (this != &other) {
    owner_ = std::move(other.owner_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    alone_ = std::exchange(other.alone_, false);
  }
  return *this;
}

void BlobBytes::resize(std::size_t size) {
  if (size <= size_) {
    size_ = size;
    // Dropping the owner here keeps an empty object from holding a whole region alive.
    if (size_ == 0) *this = BlobBytes();
    return;
  }
  *this = copied(*this, size);
}

void BlobBytes::keep_alone() {
  if (!alone()) *this = copied(*this, size_);
}

bool operator==(const BlobBytes& a, const BlobBytes& b) noexcept { return std::ranges::equal(a, b); }

bool operator==(const BlobBytes& a, const std::vector<std::uint8_t>& b) noexcept { return std::ranges::equal(a, b); }

}  // namespace zor::package
