/*
 * Produces the input of the read benchmarks and does the least work a read of it can cost.
 * Patterned bytes become blobs, the package goes to disk zstd-compressed, and two floors parse it
 * as a Cap'n Proto message, decode each blob and hash it. One floor reuses a decode buffer and a
 * message already in memory, while the other reads the file and decodes into fresh regions. The
 * caller owns the zstd context and passes it in for every run. Failures in reading or decoding
 * abort the process, so no figure comes from a partial run.
 */
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include "package_floor.hpp"

#include <capnp/serialize.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "huge_page_memory.hpp"
#include "zor/package/package.capnp.h"
#include "zor/writers/package_writer.hpp"

namespace zor::bench {

namespace {

using package::detail::HugePageMemory;

// One frame sequence decoded straight into `into`, which is its window too.
std::size_t decode_in_place(ZSTD_DCtx* context, std::uint8_t* into, std::size_t capacity, const void* data,
                            std::size_t size) {
  // The context is reused from blob to blob, and zstd refuses parameter changes in the middle of a
  // frame, so the session is reset first.
  ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
  ZSTD_DCtx_setParameter(context, ZSTD_d_stableOutBuffer, 1);
  ZSTD_inBuffer input{data, size, 0};
  ZSTD_outBuffer output{into, capacity, 0};
  const std::size_t left = ZSTD_decompressStream(context, &output, &input);
  // Zero means the frame is complete and flushed; a positive result asks for more input, so a
  // truncated blob aborts here too.
  if (ZSTD_isError(left) || left != 0) std::abort();
  return output.pos;
}

}  // namespace

std::vector<std::uint8_t> half_compressible(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    // Bytes 0 to 63 are noise, 64 to 127 repeat the seed's low byte, 128 to 191 are noise again.
    // Noise comes from bits 16 to 23 because the low bits of such a generator repeat after short
    // periods.
    bytes[i] = (i / 64) % 2 == 0 ? static_cast<std::uint8_t>(state >> 16) : static_cast<std::uint8_t>(seed);
  }
  return bytes;
}

std::filesystem::path write_temporary_package(const std::string& name, const package::Application& application) {
  static std::vector<std::filesystem::path> written;
  auto file = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()) + ".zor");
  writers::PackageWriteOptions options;
  options.default_codec = writers::CODEC_ZSTD;
  writers::write_package_file(file, application, options);
  // Only the first call registers the handler, which removes every path collected by then. It runs
  // before `written` is destroyed, since the vector was constructed before the registration.
  if (written.empty()) {
    std::atexit([] {
      for (const auto& path : written) std::filesystem::remove(path);
    });
  }
  written.push_back(file);
  return file;
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::vector<std::uint8_t> bytes(std::filesystem::file_size(path));
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr || std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
  std::fclose(file);
  return bytes;
}

std::uint8_t decode_and_hash(std::span<const std::uint8_t> message, ZSTD_DCtx* context,
                             std::vector<std::uint8_t>& decoded, const package::Application& digested) {
  capnp::ReaderOptions options;
  // A byte count given as a word limit allows eight times the message's own words, so the limit
  // grows with the package.
  options.traversalLimitInWords = message.size();
  capnp::FlatArrayMessageReader reader(
      kj::arrayPtr(reinterpret_cast<const capnp::word*>(message.data()), message.size() / sizeof(capnp::word)),
      options);
  std::uint8_t sum = 0;
  for (auto blob : reader.getRoot<package::wire::Application>().getBlobs()) {
    auto data = blob.getData();
    // `decoded` must hold the largest blob, otherwise zstd reports an error and the run aborts.
    const std::size_t size = ZSTD_decompressDCtx(context, decoded.data(), decoded.size(), data.begin(), data.size());
    if (ZSTD_isError(size)) std::abort();
    sum ^= package::sha256(std::span(decoded.data(), size))[0];
  }
  // Folding a byte of every digest into the result keeps the hashing from being optimised away
  // once the caller uses it.
  return sum ^ digested.build_digest()[0];
}

std::uint8_t read_decode_and_hash(const std::filesystem::path& path, ZSTD_DCtx* context,
                                  const package::Application& digested) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) std::abort();
  const auto file_size = static_cast<std::size_t>(status.st_size);
  HugePageMemory message(file_size);
  // One read may return less than asked, so it continues from `filled`; a file that ends early
  // aborts.
  for (std::size_t filled = 0; filled < file_size;) {
    const ssize_t got = ::read(fd, message.bytes() + filled, file_size - filled);
    if (got <= 0) std::abort();
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);

  capnp::ReaderOptions options;
  options.traversalLimitInWords = file_size;
  capnp::FlatArrayMessageReader reader(
      kj::arrayPtr(reinterpret_cast<const capnp::word*>(message.bytes()), file_size / sizeof(capnp::word)), options);
  auto blobs = reader.getRoot<package::wire::Application>().getBlobs();
  // The declared sizes are summed first so that one region holds all blobs: 64 of 524288 bytes
  // need 33554432.
  std::size_t decoded_size = 0;
  for (auto blob : blobs) decoded_size += blob.getUncompressedSize();
  HugePageMemory decoded(decoded_size);
  std::uint8_t* into = decoded.bytes();
  std::uint8_t sum = 0;
  for (auto blob : blobs) {
    auto data = blob.getData();
    // The declared size is the capacity, so a blob that decodes to more aborts instead of running
    // into the next one's space.
    const std::size_t size = decode_in_place(context, into, blob.getUncompressedSize(), data.begin(), data.size());
    sum ^= package::sha256(std::span(into, size))[0];
    into += size;
  }
  return sum ^ digested.build_digest()[0];
}

}  // namespace zor::bench
