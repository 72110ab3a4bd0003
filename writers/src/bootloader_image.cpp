// An ELF64 image laid out as header, program header table, segment bytes.

#include "zor/writers/bootloader_image.hpp"

#include <fstream>
#include <stdexcept>

#include "zor/base/bytes.hpp"

namespace zor::writers {

namespace {

constexpr std::size_t HEADER_BYTES = 64;
constexpr std::size_t PROGRAM_HEADER_BYTES = 56;
constexpr std::uint16_t EXECUTABLE = 2;
constexpr std::uint32_t READ_EXECUTE = 5;

}  // namespace

std::vector<std::uint8_t> write_elf_image(std::span<const ElfSegment> segments) {
  bytes::ByteWriter out;
  for (std::uint8_t byte : {std::uint8_t{0x7F}, std::uint8_t{'E'}, std::uint8_t{'L'}, std::uint8_t{'F'}}) out.u8(byte);
  out.u8(2);  // 64-bit
  out.u8(1);  // little-endian
  out.u8(1);  // ELF version
  for (int i = 7; i < 16; ++i) out.u8(0);
  out.u16(EXECUTABLE);
  out.u16(0);  // no particular machine
  out.u32(1);
  out.u64(package::SECONDARY_LOADER_BASE);       // entry point
  // ELF wants a zero table offset when there is no program header, so an empty span gives 0 here
  // and a count of 0 below.
  out.u64(segments.empty() ? 0 : HEADER_BYTES);  // program headers right after this header
  out.u64(0);                                    // no section headers
  out.u32(0);
  out.u16(HEADER_BYTES);
  out.u16(PROGRAM_HEADER_BYTES);
  out.u16(static_cast<std::uint16_t>(segments.size()));
  out.u16(64);
  out.u16(0);
  out.u16(0);

  // Segment bytes start right after the program header table. Two segments of 16 and 8 stored
  // bytes put the table's end at 64 + 2 * 56 = 176, so their offsets are 176 and 192.
  std::uint64_t offset = HEADER_BYTES + PROGRAM_HEADER_BYTES * segments.size();
  for (const ElfSegment& segment : segments) {
    out.u32(segment.type);
    out.u32(READ_EXECUTE);
    out.u64(offset);
    out.u64(segment.address);
    out.u64(segment.address);
    out.u64(segment.file_size.value_or(segment.bytes.size()));
    out.u64(segment.memory_size.value_or(segment.bytes.size()));
    out.u64(8);
    // Advances by the bytes really stored, not by a claimed file_size. The offsets therefore stay
    // in step with the loop below, which appends the bytes in the same order.
    offset += segment.bytes.size();
  }
  for (const ElfSegment& segment : segments) out.raw(segment.bytes);
  return out.take();
}

std::vector<std::uint8_t> write_bootloader_image(std::span<const std::uint8_t> code) {
  // Type and address keep their defaults, and with both sizes unset the header states the code's
  // length for each.
  ElfSegment segment;
  segment.bytes.assign(code.begin(), code.end());
  return write_elf_image(std::span(&segment, 1));
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so the check comes after it to catch a write that fails
  // only then.
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace zor::writers
