/*
 * Turns a description into tile-image bytes and back, and makes a call's output image from its
 * input. encode and decode walk the same fields in the same order, each list as a u32 count
 * followed by its elements, so a change to one must be matched in the other. decode reads straight
 * through one ByteReader and asks it at the end whether all the reads succeeded. apply sizes and
 * allocates an image, then leaves the bytes to apply_into, which DescribedProgram calls directly
 * on its caller's buffer.
 */
#include "zor/program_description/program_description.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "zor/base/bytes.hpp"
#include "zor/package/host_call_geometry.hpp"

namespace zor::program_description {

namespace {

// The explicit length keeps the closing NUL in the view; built from the literal alone it would
// stop at 7 characters, one short of DESCRIPTION_MAGIC_BYTES.
constexpr std::string_view MAGIC{"ZORPRG1\0", 8};
// Output images beyond this are not made: the description came with a package.
constexpr std::uint64_t LARGEST_OUTPUT_IMAGE = std::uint64_t{1} << 28;

using bytes::ByteReader;
using bytes::ByteWriter;

void write_text(ByteWriter& out, std::string_view value) {
  out.u32(static_cast<std::uint32_t>(value.size()));
  out.raw(value);
}

bool read_magic(ByteReader& in) {
  const std::span<const std::uint8_t> magic = in.take(MAGIC.size());
  // ok() comes first, so an image shorter than the magic is refused without comparing any bytes.
  return in.ok() && std::memcmp(magic.data(), MAGIC.data(), MAGIC.size()) == 0;
}

std::string read_text(ByteReader& in) {
  const std::span<const std::uint8_t> text = in.take(in.u32());
  return std::string(text.begin(), text.end());
}

void write_slices(ByteWriter& out, const std::vector<package::HostSlice>& slices) {
  out.u32(static_cast<std::uint32_t>(slices.size()));
  for (const auto& slice : slices) {
    out.u32(slice.page);
    out.u64(slice.page_offset);
    out.u64(slice.file_offset);
    out.u64(slice.size);
  }
}

void write_u32s(ByteWriter& out, const std::vector<std::uint32_t>& values) {
  out.u32(static_cast<std::uint32_t>(values.size()));
  for (std::uint32_t value : values) out.u32(value);
}

std::vector<package::HostSlice> read_slices(ByteReader& in) {
  std::vector<package::HostSlice> slices(in.count(28));
  // A braced list is evaluated left to right, so the reads follow the order of write_slices: 4 + 8
  // + 8 + 8 = 28 bytes, the size given to count.
  for (auto& slice : slices) slice = {in.u32(), in.u64(), in.u64(), in.u64()};
  return slices;
}

std::vector<std::uint32_t> read_u32s(ByteReader& in) {
  std::vector<std::uint32_t> values(in.count(4));
  for (auto& value : values) value = in.u32();
  return values;
}

// Relies on the operations being numbered without gaps from 1 to 5; an operation added after Fill
// is refused by decode until this range includes it.
bool known(Operation operation) { return operation >= Operation::Copy && operation <= Operation::Fill; }

}  // namespace

bool starts_description(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= MAGIC.size() && std::memcmp(bytes.data(), MAGIC.data(), MAGIC.size()) == 0;
}

std::vector<std::uint8_t> encode(const ProgramDescription& description) {
  ByteWriter out;
  const auto& exchange = description.exchange;
  out.raw(MAGIC);
  out.u32(exchange.startup_mark);
  out.u32(exchange.command_page);
  out.u64(exchange.command_offset);
  out.u32(static_cast<std::uint32_t>(exchange.pages.size()));
  for (const auto& page : exchange.pages) {
    out.u32(page.index);
    out.u64(page.size);
  }
  write_u32s(out, exchange.attach_order);
  out.u32(static_cast<std::uint32_t>(exchange.calls.size()));
  for (const auto& call : exchange.calls) {
    write_text(out, call.name);
    out.u32(call.command);
    out.u32(call.phases);
    out.u32(call.invocations);
    write_slices(out, call.inputs);
    write_slices(out, call.outputs);
    write_u32s(out, call.input_batch_ends);
    write_u32s(out, call.output_batch_ends);
  }
  out.u32(static_cast<std::uint32_t>(description.rules.size()));
  for (const auto& rule : description.rules) {
    out.u32(rule.command);
    out.u32(static_cast<std::uint32_t>(rule.operation));
    out.u32(rule.operand);
  }
  return out.take();
}

std::optional<ProgramDescription> decode(std::span<const std::uint8_t> image) {
  ByteReader in(image);
  if (!read_magic(in)) return std::nullopt;
  ProgramDescription description;
  auto& exchange = description.exchange;
  exchange.startup_mark = in.u32();
  exchange.command_page = in.u32();
  exchange.command_offset = in.u64();
  exchange.pages.resize(in.count(12));
  for (auto& page : exchange.pages) page = {in.u32(), in.u64()};
  exchange.attach_order = read_u32s(in);
  exchange.calls.resize(in.count(28));
  for (auto& call : exchange.calls) {
    call.name = read_text(in);
    call.command = in.u32();
    call.phases = in.u32();
    call.invocations = in.u32();
    call.inputs = read_slices(in);
    call.outputs = read_slices(in);
    call.input_batch_ends = read_u32s(in);
    call.output_batch_ends = read_u32s(in);
  }
  description.rules.resize(in.count(12));
  for (auto& rule : description.rules) {
    rule.command = in.u32();
    rule.operation = static_cast<Operation>(in.u32());
    const std::uint32_t operand = in.u32();
    // Checked before the narrowing below, which would turn an operand of 0x101 into 1.
    if (!known(rule.operation) || operand > 0xFF) return std::nullopt;
    rule.operand = static_cast<std::uint8_t>(operand);
  }
  // Bytes left unread are no error, since the rest of the tile image follows the description.
  if (!in.ok()) return std::nullopt;
  return description;
}

std::optional<std::vector<std::uint8_t>> apply(const std::vector<Rule>& rules, const package::HostCall& call,
                                               std::span<const std::uint8_t> input) {
  // A slice whose end does not fit in 64 bits is out of reach of any image.
  const std::optional<std::uint64_t> length = package::host_image_length(call.outputs);
  // Tested before the vector is made, so an oversized length costs no memory; exactly 2^28 bytes
  // still passes.
  if (!length || *length > LARGEST_OUTPUT_IMAGE) return std::nullopt;
  if (std::none_of(rules.begin(), rules.end(), [&](const Rule& r) { return r.command == call.command; })) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> output(*length);
  apply_into(rules, call, input, output);
  return output;
}

bool apply_into(const std::vector<Rule>& rules, const package::HostCall& call, std::span<const std::uint8_t> input,
                std::span<std::uint8_t> output) {
  // When two rules name the same command, the earlier one wins.
  const auto rule = std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.command == call.command; });
  if (rule == rules.end()) return false;
  const std::size_t n = input.size();
  for (std::size_t i = 0; i < output.size(); ++i) {
    switch (rule->operation) {
      case Operation::Copy: output[i] = i < n ? input[i] : 0; break;
      // The input repeats under a longer output: with n = 3, out[4] uses in[1]. The n == 0 test
      // also keeps i % n from dividing by zero. The sum is an int whose low 8 bits are kept, so 3
      // + 0xFF = 0x102 gives 2.
      case Operation::Add: output[i] = static_cast<std::uint8_t>((n == 0 ? 0 : input[i % n]) + rule->operand); break;
      case Operation::Xor: output[i] = static_cast<std::uint8_t>((n == 0 ? 0 : input[i % n]) ^ rule->operand); break;
      // With n = 3, out[0] is in[2] and out[2] is in[0]; the i < n test keeps the unsigned index
      // from wrapping below zero.
      case Operation::Reverse: output[i] = i < n ? input[n - 1 - i] : 0; break;
      case Operation::Fill: output[i] = rule->operand; break;
    }
  }
  return true;
}

}  // namespace zor::program_description
