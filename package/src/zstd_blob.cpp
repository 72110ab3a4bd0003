// Decoding in two steps: first the output's size, from the frame headers or by
// decoding into a scratch buffer that is thrown away, checked against both
// limits; then the output buffer, allocated once, and the decoder writing
// straight into it. A bomb is thus refused after decoding at most as many bytes
// as the limits allow, having allocated none of them.
//
// Counting holds the frame's window beside the scratch buffer, so it is done
// only for frames whose window is small. A frame that states no size and asks
// for a larger window is decoded as single-shot decoding would: straight into
// a buffer as large as the output may be, which the decoder uses as its window.
// The errors match those a single-shot decompression into a buffer of
// `uncompressed_size` bytes reports.

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include "zstd_blob.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>
#include <vector>

#include "zor/base/try.hpp"

namespace zor::package::detail {

namespace {

tl::unexpected<PackageError> zstd_failure(ZSTD_ErrorCode code) {
  return tl::unexpected(PackageError::io(ZSTD_getErrorString(code)));
}

// The largest window the counting pass holds: 8 MiB, what ordinary
// compression levels use; larger windows are decoded into their output.
constexpr int COUNTING_WINDOW_LOG_MAX = 23;

int log2_ceiling(std::uint64_t bytes) { return bytes <= 1 ? 0 : static_cast<int>(std::bit_width(bytes - 1)); }

// Readies `decoder` for a new frame sequence, every parameter of the blob
// before it forgotten, accepting windows of up to 2^`window_log` bytes.
// `stable_output`: the decoder writes straight into one output buffer, which
// is its window too, so that no window is allocated whatever its size.
tl::expected<void, PackageError> reset_decoder(ZSTD_DCtx* decoder, int window_log, bool stable_output) {
  std::size_t set = ZSTD_DCtx_reset(decoder, ZSTD_reset_session_and_parameters);
  if (!ZSTD_isError(set)) {
    set = ZSTD_DCtx_setParameter(decoder, ZSTD_d_windowLogMax,
                                 std::clamp(window_log, ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX));
  }
  if (!ZSTD_isError(set) && stable_output) set = ZSTD_DCtx_setParameter(decoder, ZSTD_d_stableOutBuffer, 1);
  if (ZSTD_isError(set)) return zstd_failure(ZSTD_getErrorCode(set));
  return {};
}

// Decodes all of `data` into `output`, one byte longer than the `size` bytes
// it may keep, and returns the bytes produced. The extra byte tells frames
// that decode to more than `size` from frames that decode to exactly that;
// `too_much` says what more is. `bounded`: `size` is all the output may be,
// so a block the decoder cannot fit into the rest of `output` is more too.
template <typename TooMuch>
tl::expected<std::size_t, PackageError> decode_into(ZSTD_DCtx* decoder, std::span<const std::uint8_t> data,
                                                    BlobBytes& output, std::uint64_t size, bool bounded,
                                                    TooMuch&& too_much) {
  ZOR_TRY(reset_decoder(decoder, ZSTD_WINDOWLOG_MAX, true));
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  ZSTD_outBuffer out{output.data(), output.size(), 0};
  for (;;) {
    const std::size_t before = out.pos;
    const std::size_t result = ZSTD_decompressStream(decoder, &out, &input);
    if (bounded && ZSTD_getErrorCode(result) == ZSTD_error_dstSize_tooSmall) return too_much(size + 1);
    if (ZSTD_isError(result)) return zstd_failure(ZSTD_getErrorCode(result));
    if (out.pos > size) return too_much(out.pos);
    const bool input_done = input.pos == input.size;
    if (result == 0 && input_done) break;  // last frame complete
    if (input_done && out.pos == before) return zstd_failure(ZSTD_error_srcSize_wrong);
  }
  return out.pos;
}

// Storage for up to `size` bytes and the one byte past them.
BlobBytes allocate_past(BlobArena& arena, std::uint64_t size) {
  if (size >= SIZE_MAX) throw std::bad_alloc();
  return arena.allocate(static_cast<std::size_t>(size) + 1);
}

// Decodes frames that state no size as single-shot decoding would: straight
// into a buffer of `ceiling` bytes. Only the bytes the decoder writes are ever
// touched, so the buffer costs what the output does, however large the limit
// lets it be.
template <typename TooMuch>
tl::expected<BlobBytes, PackageError> decompress_unsized(ZSTD_DCtx* decoder, std::span<const std::uint8_t> data,
                                                         std::uint64_t ceiling, TooMuch&& too_much, BlobArena& arena) {
  BlobBytes output = allocate_past(arena, ceiling);
  const std::size_t produced = ZOR_TRY(decode_into(decoder, data, output, ceiling, true, too_much));
  arena.shrink_latest(output, produced);
  return output;
}

}  // namespace

void ZstdBlobDecoder::ContextDeleter::operator()(void* context) const {
  ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(context));
}

tl::expected<BlobBytes, PackageError> ZstdBlobDecoder::decompress(std::span<const std::uint8_t> data,
                                                                  std::uint64_t uncompressed_size,
                                                                  const DecodeBudget& budget, BlobArena& arena) {
  // No frame at all decodes to nothing, as a single-shot decompression has it.
  if (data.empty()) return BlobBytes();
  const std::uint64_t ceiling = std::min(uncompressed_size, budget.remaining());
  auto refuse = [&](std::uint64_t size) -> tl::unexpected<PackageError> {
    if (size > uncompressed_size) return zstd_failure(ZSTD_error_dstSize_tooSmall);
    return tl::unexpected(budget.exceeded());
  };

  if (!context_) {
    context_.reset(ZSTD_createDCtx());
    if (!context_) return zstd_failure(ZSTD_error_memory_allocation);
  }
  auto* const decoder = static_cast<ZSTD_DCtx*>(context_.get());

  std::uint64_t size = ZSTD_findDecompressedSize(data.data(), data.size());
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) {
    // Count the output, keeping none of it, and stop as soon as it is too much.
    ZOR_TRY(reset_decoder(decoder, std::min(log2_ceiling(ceiling), COUNTING_WINDOW_LOG_MAX), false));
    std::vector<std::uint8_t> scratch(ZSTD_DStreamOutSize());
    ZSTD_inBuffer input{data.data(), data.size(), 0};
    size = 0;
    for (;;) {
      ZSTD_outBuffer out{scratch.data(), scratch.size(), 0};
      const std::size_t result = ZSTD_decompressStream(decoder, &out, &input);
      if (ZSTD_getErrorCode(result) == ZSTD_error_frameParameter_windowTooLarge) {
        return decompress_unsized(decoder, data, ceiling, refuse, arena);
      }
      if (ZSTD_isError(result)) return zstd_failure(ZSTD_getErrorCode(result));
      size += out.pos;
      if (size > ceiling) return refuse(size);
      const bool input_done = input.pos == input.size;
      if (result == 0 && input_done) break;  // last frame complete
      // With room left in the output and no input, the decoder has flushed
      // all it can: the frame was cut short.
      if (input_done && out.pos < out.size) return zstd_failure(ZSTD_error_srcSize_wrong);
    }
  } else if (size > ceiling) {
    return refuse(size);
  }

  // Nothing is written to the output before the decoder: it writes every byte that is kept.
  BlobBytes output = allocate_past(arena, size);
  // Frames that decode to more than they state; the decoder normally says so itself.
  const std::size_t produced = ZOR_TRY(decode_into(decoder, data, output, size, false, [&](std::uint64_t got) {
    return got > ceiling ? refuse(got) : zstd_failure(ZSTD_error_corruption_detected);
  }));
  output.resize(produced);
  return output;
}

}  // namespace zor::package::detail
