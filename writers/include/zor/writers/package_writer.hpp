#pragma once
// Writes package files from an in-memory Application, for tests and tools.
//
// By default the result is what the package compiler writes: every field in its
// place, blob digests and the build digest filled in. The options also write
// what a compiler never would (wrong digests, unknown codecs, older or newer
// struct sizes, null pointers, many segments, trailing bytes), so that readers
// can be tried against it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zor/package/application.hpp"

namespace zor::writers {

inline constexpr std::uint16_t CODEC_RAW = 0;
inline constexpr std::uint16_t CODEC_ZSTD = 1;

// How one blob is stored; every unset field takes what a compiler would write.
struct BlobEncoding {
  std::uint16_t codec = CODEC_RAW;                  // any other value than RAW and ZSTD stores the bytes as they are
  std::optional<std::uint64_t> uncompressed_size;   // default: the blob's length
  std::optional<std::vector<std::uint8_t>> sha256;  // default: the SHA-256 of the blob's bytes
  std::optional<std::vector<std::uint8_t>> data;    // default: the bytes, zstd-compressed for ZSTD
};

// The header fields of the root struct.
struct PackageHeader {
  std::uint32_t schema_version = package::SCHEMA_VERSION;
  std::string target = std::string(package::PACKAGE_TARGET);
  std::uint32_t tile_memory_base = package::TILE_MEMORY_BASE;
  std::uint32_t tile_memory_size = package::TILE_MEMORY_SIZE;
};

struct PackageWriteOptions {
  PackageHeader header;
  std::uint16_t default_codec = CODEC_RAW;  // for blobs beyond the end of `blobs`
  std::vector<BlobEncoding> blobs;          // by blob index
  // Default: Application::build_digest of the application as given.
  std::optional<std::vector<std::uint8_t>> build_digest;
  // Empty texts, byte strings and lists become null pointers instead of empty values.
  bool null_empty_pointers = false;
  // Leaves the root's host_exchange pointer null.
  bool omit_host_exchange = false;
  // A newer writer: every struct gets this many more data words (filled with a
  // non-zero pattern) and pointers (to a text) than today's layout.
  std::uint16_t extra_data_words = 0;
  std::uint16_t extra_pointers = 0;
  // An older writer: 1 leaves out the word holding `invocations`, which then
  // reads as its default 1 whatever the application says.
  std::uint16_t host_call_data_words = 2;
  // Non-zero: build the message in segments of this many words each, so that
  // it spans many segments.
  std::size_t segment_words = 0;
  std::vector<std::uint8_t> trailing_bytes;  // appended after the message
};

// The package file's bytes.
std::vector<std::uint8_t> write_package(const package::Application& application,
                                        const PackageWriteOptions& options = {});

// Writes the package file; throws std::runtime_error when the file cannot be written.
void write_package_file(const std::filesystem::path& path, const package::Application& application,
                        const PackageWriteOptions& options = {});

}  // namespace zor::writers
