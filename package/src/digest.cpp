/*
 * Keeps a running SHA-256 state on OpenSSL: construct it, update it piece by piece, then call
 * finish once, with helpers that feed lengths and strings in a fixed byte form.
 */
#include "zor/package/digest.hpp"

#include <openssl/evp.h>

#include <new>

#include "zor/base/bytes.hpp"

namespace zor::package {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here;
    // freeing null is harmless.
    EVP_MD_CTX_free(context_);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(context_, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(context_, bytes.data(), bytes.size());
}

Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, digest.data(), &length);
  return digest;
}

Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 state;
  state.update(bytes);
  return state.finish();
}

void hash_len(Sha256& state, std::uint64_t length) {
  std::array<std::uint8_t, 8> little_endian{};
  bytes::store_le<std::uint64_t>(little_endian, 0, length);
  state.update(little_endian);
}

void hash_string(Sha256& state, std::string_view text) {
  // The length goes first to keep neighbouring strings apart: "ab", "c" and "a", "bc" hash
  // differently.
  hash_len(state, text.size());
  state.update(text);
}

}  // namespace zor::package
