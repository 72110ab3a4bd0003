/*
 * Keeps the recorded address ranges from overlapping: mapped and unmapped both cut their range out
 * through forget, and mapped then enters the new one. holding relies on this and looks just at the
 * nearest entry starting at or below its address.
 */
#include "program_mappings.hpp"

namespace zor::emulate {

ProgramMappings& ProgramMappings::instance() {
  static auto* mappings = new ProgramMappings;
  return *mappings;
}

void ProgramMappings::mapped(void* address, std::size_t length, int protection, int flags) {
  const auto begin = reinterpret_cast<std::uintptr_t>(address);
  std::lock_guard lock(mutex_);
  forget(begin, begin + length);
  mappings_[begin] = Mapping{length, protection, flags};
}

void ProgramMappings::unmapped(void* address, std::size_t length) {
  const auto begin = reinterpret_cast<std::uintptr_t>(address);
  std::lock_guard lock(mutex_);
  forget(begin, begin + length);
}

std::optional<ProgramMappings::Mapping> ProgramMappings::holding(std::uintptr_t begin, std::size_t size) {
  std::lock_guard lock(mutex_);
  auto found = mappings_.upper_bound(begin);
  if (found == mappings_.begin()) return std::nullopt;
  --found;
  if (found->first + found->second.length < begin + size) return std::nullopt;
  return found->second;
}

// The caller holds mutex_. The search steps back one entry, as a mapping that starts before begin
// may reach into the range.
void ProgramMappings::forget(std::uintptr_t begin, std::uintptr_t end) {
  auto entry = mappings_.upper_bound(begin);
  if (entry != mappings_.begin()) --entry;
  while (entry != mappings_.end() && entry->first < end) {
    const std::uintptr_t start = entry->first;
    const Mapping mapping = entry->second;
    if (start + mapping.length <= begin) {
      ++entry;
      continue;
    }
    entry = mappings_.erase(entry);
    // What sticks out on either side stays: cutting [0x2000, 0x3000) from 0x4000 bytes at 0x1000
    // leaves 0x1000 bytes there and 0x2000 at 0x3000.
    if (start < begin) mappings_[start] = Mapping{begin - start, mapping.protection, mapping.flags};
    if (start + mapping.length > end) {
      mappings_[end] = Mapping{start + mapping.length - end, mapping.protection, mapping.flags};
    }
  }
}

}  // namespace zor::emulate
