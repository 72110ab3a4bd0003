#pragma once
// Test helpers for the smoke test bodies: variables set for a scope, and the
// message a body failed with.

#include <stdlib.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "smoke/smoke_tests.hpp"

namespace zor::smoke {

// Sets (or, for nullopt, unsets) variables for its lifetime and restores them afterwards.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* previous = ::getenv(name.c_str());
      saved_[name] = previous ? std::optional<std::string>(previous) : std::nullopt;
      assign(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) assign(name, value);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  static void assign(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The message a body failed with, or nullopt when it passed.
inline std::optional<std::string> failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const SmokeFailure& failure) {
    return failure.what();
  }
  return std::nullopt;
}

}  // namespace zor::smoke
