#pragma once
// Checks used by Application::validate that other components call on their own.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "zor/package/error.hpp"
#include "zor/package/host_exchange.hpp"

namespace zor::package {

// Checks that `ends` cuts `count` slices of `call` into batches: empty (not
// batched), or strictly rising from at least 1 and ending exactly at `count`.
// `direction` ("input" or "output") only names the list in the message.
[[nodiscard]] tl::expected<void, PackageError> validate_host_batch_ends(const HostCall& call,
                                                                        std::string_view direction,
                                                                        std::span<const std::uint32_t> ends,
                                                                        std::size_t count);

}  // namespace zor::package
