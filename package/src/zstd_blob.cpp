// Decoding in two steps: first the output's size, from the frame headers or by
// decoding into a scratch buffer that is thrown away, checked against both
// limits; then the output buffer, allocated once, and the decoder writing
// straight into it. A bomb is thus refused after decoding at most as many bytes
// as the limits allow, having allocated none of them. The errors match those a
// single-shot decompression into a buffer of `uncompressed_size` bytes reports.

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include "zstd_blob.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>

#include "zor/base/try.hpp"

namespace zor::package::detail {

namespace {

tl::unexpected<PackageError> zstd_failure(ZSTD_ErrorCode code) {
  return tl::unexpected(PackageError::io(ZSTD_getErrorString(code)));
}

// Readies `decoder` for a new frame sequence: it accepts any window the output
// could use, as single-shot decoding does, but none larger than `ceiling` bytes
// of output could need.
tl::expected<void, PackageError> reset_decoder(ZSTD_DCtx* decoder, std::uint64_t ceiling, bool stable_output) {
  const int needed_log = ceiling <= 1 ? 0 : static_cast<int>(std::bit_width(ceiling - 1));
  const int window_log = std::clamp(needed_log, ZSTD_WINDOWLOG_LIMIT_DEFAULT, ZSTD_WINDOWLOG_MAX);
  std::size_t set = ZSTD_DCtx_reset(decoder, ZSTD_reset_session_and_parameters);
  if (!ZSTD_isError(set)) set = ZSTD_DCtx_setParameter(decoder, ZSTD_d_windowLogMax, window_log);
  if (!ZSTD_isError(set) && stable_output) set = ZSTD_DCtx_setParameter(decoder, ZSTD_d_stableOutBuffer, 1);
  if (ZSTD_isError(set)) return zstd_failure(ZSTD_getErrorCode(set));
  return {};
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
    ZOR_TRY(reset_decoder(decoder, ceiling, false));
    std::vector<std::uint8_t> scratch(ZSTD_DStreamOutSize());
    ZSTD_inBuffer input{data.data(), data.size(), 0};
    size = 0;
    for (;;) {
      ZSTD_outBuffer out{scratch.data(), scratch.size(), 0};
      const std::size_t result = ZSTD_decompressStream(decoder, &out, &input);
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

  ZOR_TRY(reset_decoder(decoder, ceiling, true));
  // One byte more than expected tells frames that decode to more than they
  // state from frames that decode to exactly that. Nothing is written to the
  // output before the decoder: it writes every byte that is kept.
  BlobBytes output = arena.allocate(static_cast<std::size_t>(size) + 1);
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  ZSTD_outBuffer out{output.data(), output.size(), 0};
  for (;;) {
    const std::size_t before = out.pos;
    const std::size_t result = ZSTD_decompressStream(decoder, &out, &input);
    if (ZSTD_isError(result)) return zstd_failure(ZSTD_getErrorCode(result));
    // Frames that decode to more than they state; the decoder normally says so itself.
    if (out.pos > size) return out.pos > ceiling ? refuse(out.pos) : zstd_failure(ZSTD_error_corruption_detected);
    const bool input_done = input.pos == input.size;
    if (result == 0 && input_done) break;  // last frame complete
    if (input_done && out.pos == before) return zstd_failure(ZSTD_error_srcSize_wrong);
  }
  output.resize(out.pos);
  return output;
}

}  // namespace zor::package::detail
