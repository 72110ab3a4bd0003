#pragma once
// Blob: one decoded data blob of a package, identified by the SHA-256 of its bytes.

#include "zor/package/blob_bytes.hpp"
#include "zor/package/digest.hpp"

namespace zor::package {

struct Blob {
  Digest digest{};  // SHA-256 of `bytes`
  BlobBytes bytes;  // the decoded contents

  friend bool operator==(const Blob&, const Blob&) = default;
};

}  // namespace zor::package
