#pragma once
// DecodeBudget: the decoded blob bytes one read may still produce. Every blob
// counts, whatever its codec, so a read's memory stays under the caller's limit.

#include <cstdint>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "zor/package/error.hpp"

namespace zor::package::detail {

class DecodeBudget {
 public:
  explicit DecodeBudget(std::uint64_t limit) : limit_(limit) {}
  // A budget of which `used` bytes (at most `limit`) are already taken.
  DecodeBudget(std::uint64_t limit, std::uint64_t used) : limit_(limit), used_(used) {}

  std::uint64_t limit() const { return limit_; }
  std::uint64_t remaining() const { return limit_ - used_; }

  // Counts `bytes` more, or fails with exceeded() and counts nothing.
  tl::expected<void, PackageError> take(std::uint64_t bytes) {
    if (bytes > remaining()) return tl::unexpected(exceeded());
    used_ += bytes;
    return {};
  }

  PackageError exceeded() const {
    return PackageError::io(fmt::format("decoded blobs exceed the limit of {} bytes", limit_));
  }

 private:
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
};

}  // namespace zor::package::detail
