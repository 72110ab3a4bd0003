#pragma once
// BlobBytes: the bytes of one decoded blob, a contiguous byte string with value
// semantics. Copies are deep and independent; moves take the storage over. It
// converts to std::span<const std::uint8_t> and is built from, and compares
// with, a std::vector<std::uint8_t>.
//
// The storage may be shared with other blobs of the same read (a region the
// reader decoded several blobs into); each BlobBytes only ever reaches its own
// bytes, and the region lives while any of them does. Keeping one blob of a
// read thus keeps all of its region resident, its neighbours' decoded bytes
// too (up to 64 MiB for one kept blob): a caller that keeps a few blobs past
// the rest calls keep_alone() on them, or keeps copies.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zor::package {

class BlobBytes {
 public:
  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = std::uint8_t&;
  using const_reference = const std::uint8_t&;
  using pointer = std::uint8_t*;
  using const_pointer = const std::uint8_t*;
  using iterator = std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  BlobBytes() = default;
  // Takes the vector's storage over; no byte is copied.
  BlobBytes(std::vector<std::uint8_t> bytes);  // NOLINT(google-explicit-constructor): a blob is built from its bytes
  // Refers to `bytes`, which `owner` keeps alive and no other BlobBytes
  // reaches. `alone`: no other blob's bytes share the owner's storage.
  BlobBytes(std::shared_ptr<const void> owner, std::span<std::uint8_t> bytes, bool alone = false) noexcept
      : owner_(std::move(owner)), data_(bytes.data()), size_(bytes.size()), alone_(alone) {}

  BlobBytes(const BlobBytes& other);
  BlobBytes& operator=(const BlobBytes& other);
  BlobBytes(BlobBytes&& other) noexcept;
  BlobBytes& operator=(BlobBytes&& other) noexcept;
  ~BlobBytes() = default;

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  std::uint8_t& operator[](std::size_t index) noexcept { return data_[index]; }
  const std::uint8_t& operator[](std::size_t index) const noexcept { return data_[index]; }

  // Keeps the first `size` bytes and appends zero bytes up to `size`.
  void resize(std::size_t size);
  // Moves the bytes into storage of their own, unless they already have it,
  // so that keeping this BlobBytes keeps only its own bytes resident. data()
  // may change; the bytes do not.
  void keep_alone();
  // True when no other blob's bytes share the storage.
  bool alone() const noexcept { return alone_ || size_ == 0; }
  // The bytes as a vector of their own.
  std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

  // Equal when the bytes are, wherever they are stored.
  friend bool operator==(const BlobBytes& a, const BlobBytes& b) noexcept;
  friend bool operator==(const BlobBytes& a, const std::vector<std::uint8_t>& b) noexcept;

 private:
  std::shared_ptr<const void> owner_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool alone_ = false;  // no other blob's bytes share the owner's storage
};

}  // namespace zor::package
