#pragma once
// SHA-256 as the package library uses it: blob digests and the build digest.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

struct evp_md_ctx_st;

namespace zor::package {

using Digest = std::array<std::uint8_t, 32>;

// A running SHA-256 state; bytes are fed piece by piece and never gathered.
// Throws std::bad_alloc only when the hashing context cannot be obtained.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything fed so far; the state must not be fed afterwards.
  Digest finish();

 private:
  evp_md_ctx_st* context_;
};

// SHA-256 of one byte string.
Digest sha256(std::span<const std::uint8_t> bytes);

// Feeds a count or length as 8 little-endian bytes.
void hash_len(Sha256& state, std::uint64_t length);
// Feeds the string's byte length (as hash_len) and then its bytes, with no terminator.
void hash_string(Sha256& state, std::string_view text);

}  // namespace zor::package
