#pragma once
// HugePageMemory: anonymous memory at an address aligned to a huge page and
// advised to use huge pages. Touching fresh memory one 4 KiB page at a time is
// most of what filling a large buffer costs; with huge pages it is one fault
// per 2 MiB. Without them the memory works the same, only slower.

#include <cstddef>
#include <cstdint>

namespace zor::package::detail {

class HugePageMemory {
 public:
  static constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

  // `size` bytes rounded up to whole huge pages, zero until written, reserved
  // as address space only. Throws std::bad_alloc.
  explicit HugePageMemory(std::size_t size);
  ~HugePageMemory();
  HugePageMemory(HugePageMemory&& other) noexcept;
  HugePageMemory& operator=(HugePageMemory&& other) noexcept;
  HugePageMemory(const HugePageMemory&) = delete;
  HugePageMemory& operator=(const HugePageMemory&) = delete;

  std::uint8_t* bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return size_; }

 private:
  std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zor::package::detail
