#pragma once
// ErrorShape: what every error type of the stack shares. An error holds one
// payload out of a closed set of alternatives, answers is/get, and shows itself
// two ways: to_string (the display text) and debug (variant name and payload).
// Two errors are equal when their debug forms are. A library's error type
// derives from ErrorShape<Itself, std::variant<...>> and supplies to_string and
// debug; fmt formats every such type by its display text.

#include <fmt/format.h>

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zor {

// One handler per payload alternative, for std::visit.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Spelled out for compilers without aggregate deduction.
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

template <typename Derived, typename PayloadVariant>
class ErrorShape {
 public:
  using Payload = PayloadVariant;

  template <typename Alternative>
  requires std::is_constructible_v<Payload, Alternative> ErrorShape(Alternative alternative)
      : payload_(std::move(alternative)) {}  // NOLINT: implicit by design

  const Payload& payload() const { return payload_; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(payload_);
  }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&payload_);
  }

  // Calls the one handler that takes the payload's alternative.
  template <typename... Handlers>
  decltype(auto) visit(Handlers&&... handlers) const {
    return std::visit(Overloaded{std::forward<Handlers>(handlers)...}, payload_);
  }

  friend bool operator==(const Derived& a, const Derived& b) { return a.debug() == b.debug(); }

 private:
  Payload payload_;
};

// An error type of the stack: derived from its own ErrorShape, with a display text.
template <typename E>
concept ShapedError = std::derived_from<E, ErrorShape<E, typename E::Payload>> && requires(const E& error) {
  { error.to_string() } -> std::convertible_to<std::string>;
  { error.debug() } -> std::convertible_to<std::string>;
};

}  // namespace zor

template <zor::ShapedError E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const E& error, Context& context) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), context);
  }
};
