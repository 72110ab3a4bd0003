/*
 * Replaces the program's global operator new and delete with versions built on malloc and free
 * that keep three process-wide atomic counters. The requested size is stored in a header just
 * ahead of the pointer handed out, and delete steps back to it to lower the live bytes by the
 * amount new added.
 */
#include "zor/base/testing/allocation_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> made_count{0};
std::atomic<std::ptrdiff_t> live_count{0};
std::atomic<std::ptrdiff_t> live_byte_count{0};
// Each block starts with its size, so that a delete without one knows it.
constexpr std::size_t HEADER = alignof(std::max_align_t);
}  // namespace

void* operator new(std::size_t size) {
  made_count.fetch_add(1, std::memory_order_relaxed);
  auto* block = static_cast<unsigned char*>(std::malloc(size + HEADER));
  if (block == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = size;
  live_count.fetch_add(1, std::memory_order_relaxed);
  live_byte_count.fetch_add(static_cast<std::ptrdiff_t>(size), std::memory_order_relaxed);
  // The header is as long as the strictest fundamental alignment, so the caller's pointer is as
  // aligned as malloc's.
  return block + HEADER;
}
void operator delete(void* memory) noexcept {
  if (memory == nullptr) return;
  auto* block = static_cast<unsigned char*>(memory) - HEADER;
  live_count.fetch_sub(1, std::memory_order_relaxed);
  live_byte_count.fetch_sub(static_cast<std::ptrdiff_t>(*reinterpret_cast<std::size_t*>(block)),
                            std::memory_order_relaxed);
  std::free(block);
}
// The size argument is not needed, as the header already holds it.
void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }

namespace zor::allocation_count {

std::size_t made() { return made_count.load(std::memory_order_relaxed); }
std::ptrdiff_t live() { return live_count.load(std::memory_order_relaxed); }
std::ptrdiff_t live_bytes() { return live_byte_count.load(std::memory_order_relaxed); }

}  // namespace zor::allocation_count
