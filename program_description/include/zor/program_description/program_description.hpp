#pragma once
// ProgramDescription: what an application loaded onto the emulated device does,
// carried in its own tile image so that the device runs what was loaded. The
// running application looks for it at the start of each tile image (address
// 0x4C010) when it starts; the first tile, by physical number, that carries one
// describes the application. The format is documented in emulator/README.md.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zor/package/host_exchange.hpp"
#include "zor/program_description/program.hpp"

namespace zor::program_description {

// How a call's output image is made from its input image (n input bytes).
enum class Operation : std::uint32_t {
  Copy = 1,     // out[i] = in[i], zero past the input
  Add = 2,      // out[i] = in[i mod n] + operand (mod 256); operand alone when n = 0
  Xor = 3,      // out[i] = in[i mod n] xor operand; operand alone when n = 0
  Reverse = 4,  // out[i] = in[n - 1 - i], zero past the input
  Fill = 5,     // out[i] = operand
};

struct Rule {
  std::uint32_t command = 0;  // the command word that selects the rule
  Operation operation = Operation::Copy;
  std::uint8_t operand = 0;

  friend bool operator==(const Rule&, const Rule&) = default;
};

struct ProgramDescription {
  package::HostExchange exchange;  // the application's host pages and calls
  std::vector<Rule> rules;

  friend bool operator==(const ProgramDescription&, const ProgramDescription&) = default;
};

// Whether `bytes` begin as a description does; DESCRIPTION_MAGIC_BYTES are enough to tell.
inline constexpr std::size_t DESCRIPTION_MAGIC_BYTES = 8;
bool starts_description(std::span<const std::uint8_t> bytes);

// The description as tile-image bytes, to be placed at the start of a tile image.
std::vector<std::uint8_t> encode(const ProgramDescription& description);
// The description at the start of `image`, or nullopt when it carries none or a malformed one.
std::optional<ProgramDescription> decode(std::span<const std::uint8_t> image);

// The output image of `call` under `rules`: as long as the call's outputs reach.
// Nullopt when no rule names the call's command (the outputs stay as they are).
std::optional<std::vector<std::uint8_t>> apply(const std::vector<Rule>& rules, const package::HostCall& call,
                                               std::span<const std::uint8_t> input);
// The same written over `output`, which must be as long as the call's outputs
// reach; false (and nothing written) when no rule names the call's command.
bool apply_into(const std::vector<Rule>& rules, const package::HostCall& call, std::span<const std::uint8_t> input,
                std::span<std::uint8_t> output);

// A Program that follows a description's rules.
class DescribedProgram final : public Program {
 public:
  explicit DescribedProgram(std::vector<Rule> rules) : rules_(std::move(rules)) {}
  std::optional<std::size_t> run(const package::HostCall& call, std::span<const std::uint8_t> input,
                                 std::span<std::uint8_t> output) override {
    if (!apply_into(rules_, call, input, output)) return std::nullopt;
    return output.size();
  }

 private:
  std::vector<Rule> rules_;
};

}  // namespace zor::program_description

// The names as the emulator's namespace held them until the descriptions had a
// library of their own; kept for one release so that users' code still builds.
namespace zor::emulator {
using program_description::apply;
using program_description::apply_into;
using program_description::decode;
using program_description::DescribedProgram;
using program_description::DESCRIPTION_MAGIC_BYTES;
using program_description::encode;
using program_description::Operation;
using program_description::ProgramDescription;
using program_description::Rule;
using program_description::starts_description;
}  // namespace zor::emulator
