#pragma once
// Program: what the application on the tiles computes for a host call, given
// the call and its input image. The running-application model asks it once per
// call, handing it an output image it reuses from call to call; a program that
// answers nothing leaves the output slices as the host left them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zor/package/host_exchange.hpp"

namespace zor::program_description {

class Program {
 public:
  virtual ~Program() = default;
  // Writes the call's output image into `output`, which is exactly as long as
  // the call's outputs reach and still holds whatever an earlier call left
  // there, and returns how many bytes the program gave: output.size() unless it
  // made an image of another length, which the model notes (bytes past `output`
  // are dropped, missing ones are 0). Nullopt: the program answers nothing and
  // the outputs stay as the host left them.
  virtual std::optional<std::size_t> run(const package::HostCall& call, std::span<const std::uint8_t> input,
                                         std::span<std::uint8_t> output) = 0;
};

// A program that computes nothing: every output stays as the host left it.
class IdleProgram final : public Program {
 public:
  std::optional<std::size_t> run(const package::HostCall&, std::span<const std::uint8_t>,
                                 std::span<std::uint8_t>) override {
    return std::nullopt;
  }
};

// A program given as a function that returns a fresh output image, for tests
// where a call's cost does not matter.
class FunctionProgram final : public Program {
 public:
  using Function = std::function<std::vector<std::uint8_t>(const package::HostCall&, std::span<const std::uint8_t>)>;
  explicit FunctionProgram(Function function) : function_(std::move(function)) {}
  std::optional<std::size_t> run(const package::HostCall& call, std::span<const std::uint8_t> input,
                                 std::span<std::uint8_t> output) override {
    const std::vector<std::uint8_t> given = function_(call, input);
    const std::size_t kept = std::min(given.size(), output.size());
    if (kept != 0) std::memcpy(output.data(), given.data(), kept);
    std::fill(output.begin() + static_cast<std::ptrdiff_t>(kept), output.end(), std::uint8_t{0});
    return given.size();
  }

 private:
  Function function_;
};

// A program given as a function that writes every byte of the output image in
// place: a call then costs the application no memory of its own.
class InPlaceFunctionProgram final : public Program {
 public:
  using Function = std::function<void(const package::HostCall&, std::span<const std::uint8_t> input,
                                      std::span<std::uint8_t> output)>;
  explicit InPlaceFunctionProgram(Function function) : function_(std::move(function)) {}
  std::optional<std::size_t> run(const package::HostCall& call, std::span<const std::uint8_t> input,
                                 std::span<std::uint8_t> output) override {
    function_(call, input, output);
    return output.size();
  }

 private:
  Function function_;
};

}  // namespace zor::program_description

// The names as the emulator's namespace held them until the descriptions had a
// library of their own; kept for one release so that users' code still builds.
namespace zor::emulator {
using program_description::FunctionProgram;
using program_description::IdleProgram;
using program_description::InPlaceFunctionProgram;
using program_description::Program;
}  // namespace zor::emulator
