#pragma once
// What the read benchmarks share: the bytes their blobs hold, their package
// written to a temporary file once per process, and the floor any read pays.

#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "zor/package/application.hpp"

namespace zor::bench {

// Bytes that zstd shrinks to about half: runs of a repeated byte between noise.
std::vector<std::uint8_t> half_compressible(std::size_t size, std::uint32_t seed);

// `application` written zstd-compressed to a temporary file named after
// `name` and this process, removed at exit.
std::filesystem::path write_temporary_package(const std::string& name, const package::Application& application);

// The whole file, read into memory; aborts when it cannot be read.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path);

// What every read of `message` must do at least: decode each blob once into
// `decoded`, a buffer that is already there, hash it, and the build digest of
// `digested` (the same application) over the result.
std::uint8_t decode_and_hash(std::span<const std::uint8_t> message, ZSTD_DCtx* context,
                             std::vector<std::uint8_t>& decoded, const package::Application& digested);

// What every read of the package file at `path` must do at least, in memory
// that is new to it as a read's is: the whole file read into memory of its own,
// each blob decoded once into memory that holds every blob, hashed, and the
// build digest of `digested` (the same application). Both memories are mapped
// fresh in huge pages, the cheapest new memory there is, and given back; the
// blobs are decoded as a read decodes them, straight into the memory that keeps them.
std::uint8_t read_decode_and_hash(const std::filesystem::path& path, ZSTD_DCtx* context,
                                  const package::Application& digested);

}  // namespace zor::bench
