#pragma once
// FunctionRef<R(Args...)>: a callable borrowed, not owned: two pointers,
// made and called without allocating. It must not outlive what it refers to,
// so it is taken as a parameter and never kept past the call that got it.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace zor::python {

template <typename Signature>
class FunctionRef;

template <typename Result, typename... Args>
class FunctionRef<Result(Args...)> {
 public:
  template <typename Callable>
  requires(!std::is_same_v<std::remove_cvref_t<Callable>, FunctionRef> &&
           std::is_invocable_r_v<Result, Callable&, Args...>)
      // Made where a callable is passed, as std::function is; the constraint keeps copies and moves
      // of a FunctionRef to its own constructors.
      // NOLINTNEXTLINE(google-explicit-constructor,bugprone-forwarding-reference-overload)
      FunctionRef(Callable&& callable)
  noexcept
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        call_([](void* object, Args... args) -> Result {
          return std::invoke(*static_cast<std::remove_reference_t<Callable>*>(object), std::forward<Args>(args)...);
        }) {}

  Result operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  Result (*call_)(void*, Args...);
};

}  // namespace zor::python
