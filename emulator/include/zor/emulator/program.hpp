#pragma once
// Program: what the application on the tiles computes for a host call, given
// the call and its input image. The running-application model asks it once per
// call; a program that answers nothing leaves the output slices as the host left
// them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zor/package/host_exchange.hpp"

namespace zor::emulator {

class Program {
 public:
  virtual ~Program() = default;
  // The call's output image, as long as its outputs reach; nullopt writes nothing.
  virtual std::optional<std::vector<std::uint8_t>> run(const package::HostCall& call,
                                                       std::span<const std::uint8_t> input) = 0;
};

// A program that computes nothing: every output stays as the host left it.
class IdleProgram final : public Program {
 public:
  std::optional<std::vector<std::uint8_t>> run(const package::HostCall&, std::span<const std::uint8_t>) override {
    return std::nullopt;
  }
};

// A program given as a function, for tests.
class FunctionProgram final : public Program {
 public:
  using Function = std::function<std::vector<std::uint8_t>(const package::HostCall&, std::span<const std::uint8_t>)>;
  explicit FunctionProgram(Function function) : function_(std::move(function)) {}
  std::optional<std::vector<std::uint8_t>> run(const package::HostCall& call,
                                               std::span<const std::uint8_t> input) override {
    return function_(call, input);
  }

 private:
  Function function_;
};

}  // namespace zor::emulator
