/*
 * Maps more anonymous memory than asked for, trims both ends to a range aligned to a huge page,
 * and owns that range until destruction or a move. A null bytes_ means there is nothing to unmap,
 * so a moved-from object is left null with size zero.
 */
#include "huge_page_memory.hpp"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace zor::package::detail {

namespace {

std::size_t round_up(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

}  // namespace

HugePageMemory::HugePageMemory(std::size_t size) {
  // Leaves room for both the rounding and the extra huge page below, so neither sum can wrap.
  if (size > SIZE_MAX - 2 * HUGE_PAGE_BYTES) throw std::bad_alloc();
  size_ = round_up(size, HUGE_PAGE_BYTES);
  // Map a huge page more than needed and give back what lies outside the
  // aligned range.
  const std::size_t mapped = size_ + HUGE_PAGE_BYTES;
  void* start = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (start == MAP_FAILED) throw std::bad_alloc();
  const auto first = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t aligned = round_up(first, HUGE_PAGE_BYTES);
  if (aligned != first) ::munmap(start, aligned - first);
  // For size_ 2 MiB mapped at 3 MiB, aligned is 4 MiB: 1 MiB goes at the front, and 7 - 6 = 1 MiB
  // here.
  const std::size_t tail = first + mapped - (aligned + size_);
  if (tail != 0) ::munmap(reinterpret_cast<void*>(aligned + size_), tail);
  bytes_ = reinterpret_cast<std::uint8_t*>(aligned);
  // Only advice: without huge pages the memory works the same, only slower.
  ::madvise(bytes_, size_, MADV_HUGEPAGE);
}

HugePageMemory::~HugePageMemory() {
  if (bytes_ != nullptr) ::munmap(bytes_, size_);
}

HugePageMemory::HugePageMemory(HugePageMemory&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), size_(std::exchange(other.size_, 0)) {}

HugePageMemory& HugePageMemory::operator=(HugePageMemory&& other) noexcept {
  // Self-move would otherwise unmap the memory being kept.
  if (this != &other) {
    if (bytes_ != nullptr) ::munmap(bytes_, size_);
    bytes_ = std::exchange(other.bytes_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace zor::package::detail
