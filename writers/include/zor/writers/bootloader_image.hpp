#pragma once
// Writes minimal little-endian ELF64 images with the program headers a test asks
// for, for the bootloader reader and the tools. No section headers are written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "zor/package/constants.hpp"

namespace zor::writers {

inline constexpr std::uint32_t ELF_SEGMENT_LOAD = 1;
inline constexpr std::uint32_t ELF_SEGMENT_NOTE = 4;

struct ElfSegment {
  std::uint32_t type = ELF_SEGMENT_LOAD;
  std::uint64_t address = package::SECONDARY_LOADER_BASE;
  std::vector<std::uint8_t> bytes;           // stored in the file, one segment after another
  std::optional<std::uint64_t> memory_size;  // default: bytes.size()
  // Default: bytes.size(). A larger value claims bytes beyond what is stored,
  // even beyond the end of the file.
  std::optional<std::uint64_t> file_size;
};

// The image's bytes: header, program headers in the order given, then the segments' bytes.
std::vector<std::uint8_t> write_elf_image(std::span<const ElfSegment> segments);

// A bootloader image: one loadable segment at 0x4C000 holding `code`.
std::vector<std::uint8_t> write_bootloader_image(std::span<const std::uint8_t> code);

// Writes the bytes to `path`; throws std::runtime_error when the file cannot be written.
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace zor::writers
