#pragma once
// ZOR_TRY(expression): evaluates a tl::expected; on an error, returns that error
// from the enclosing function (converted to its error type, so a lower layer's
// error is wrapped by the conversions the upper error type declares); otherwise
// the whole macro is the expected's value (nothing for tl::expected<void, E>).
//
//   const std::uint32_t value = ZOR_TRY(device.read(reg::ccsr::REGISTER));
//   ZOR_TRY(device.write(reg::ccsr::REGISTER, value));
//
// It uses a statement expression, which g++ and clang++ both support.

#include <utility>

#include <tl/expected.hpp>

namespace zor::detail {

template <typename T, typename E>
T take_value(tl::expected<T, E>&& result) {
  return std::move(*result);
}
template <typename E>
void take_value(tl::expected<void, E>&&) {}

}  // namespace zor::detail

#define ZOR_TRY(...)                                                                   \
  ({                                                                                   \
    auto zor_try_result_ = (__VA_ARGS__);                                              \
    if (!zor_try_result_) return ::tl::unexpected(std::move(zor_try_result_.error())); \
    ::zor::detail::take_value(std::move(zor_try_result_));                             \
  })
