#pragma once
// The geometry of a host call's slices, the one description that the package
// check, the driver's staging, the emulated application and the tools share:
// how long the image a call's slices make up is, and whether two slices of a
// call share page bytes. Sums of package values never wrap.

#include <cstdint>
#include <optional>
#include <span>

#include "zor/package/host_exchange.hpp"

namespace zor::package {

// Length of the image `slices` make up: the largest file_offset + size, 0 for
// none; nothing when such a sum does not fit in 64 bits.
std::optional<std::uint64_t> host_image_length(std::span<const HostSlice> slices);

// Whether two slices of the call, inputs and outputs alike, share page bytes.
// A slice reaching past 2^64 counts as reaching to the end of its page.
bool host_call_shares_page_bytes(const HostCall& call);

}  // namespace zor::package
