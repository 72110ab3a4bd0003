/*
 * Checks that a description survives encoding and decoding, that damaged bytes are refused, and
 * that each operation makes the expected output image. The format tests start from encoded bytes
 * and alter them at offsets counted from the layout, so a change of format moves those offsets.
 * The operation tests go through apply, and so cover apply_into as well.
 */
#include <gtest/gtest.h>

#include "zor/program_description/program_description.hpp"

namespace zor::program_description {
namespace {

package::HostCall call_with_output(std::uint32_t command, std::uint64_t output_bytes) {
  package::HostCall call;
  call.name = "graph";
  call.command = command;
  call.phases = 1;
  call.inputs = {{0, 0, 0, 4}};
  // The slice starts at file offset 0, so the output image is exactly output_bytes long; the 8 is
  // its place in the page.
  call.outputs = {{0, 8, 0, output_bytes}};
  return call;
}

ProgramDescription sample_description() {
  ProgramDescription description;
  description.exchange.startup_mark = 3;
  description.exchange.command_page = 1;
  description.exchange.command_offset = 12;
  description.exchange.pages = {{0, 4096}, {1, 64}};
  description.exchange.attach_order = {1, 0};
  auto call = call_with_output(7, 6);
  // Only this call has batch ends, so the round trip covers both filled and empty lists.
  call.input_batch_ends = {1};
  call.output_batch_ends = {1};
  description.exchange.calls = {call, call_with_output(9, 2)};
  description.rules = {{7, Operation::Add, 1}, {9, Operation::Reverse, 0}};
  return description;
}

TEST(ProgramDescription, RoundTrips) {
  const auto description = sample_description();
  auto image = encode(description);
  image.resize(image.size() + 100);  // the rest of a tile image follows
  EXPECT_EQ(decode(image), description);
}

TEST(ProgramDescription, RefusesWhatIsNotOne) {
  const auto bytes = encode(sample_description());
  EXPECT_EQ(decode({}), std::nullopt);
  EXPECT_EQ(decode(std::span(bytes).first(7)), std::nullopt);
  EXPECT_EQ(decode(std::span(bytes).first(bytes.size() - 1)), std::nullopt);  // truncated
  auto wrong_magic = bytes;
  wrong_magic[0] = 'X';
  EXPECT_EQ(decode(wrong_magic), std::nullopt);
  auto unknown_operation = bytes;
  // The last rule ends the image with three 4-byte words, so its operation starts 8 bytes from the
  // end and its operand 4.
  unknown_operation[bytes.size() - 8] = 0x77;  // operation of the last rule
  EXPECT_EQ(decode(unknown_operation), std::nullopt);
}

TEST(ProgramDescription, HugeCountsFailWithoutAllocating) {
  auto bytes = encode(ProgramDescription{});
  // Page count, right after magic (8), startup mark, command page (4 + 4) and offset (8).
  for (int i = 0; i < 4; ++i) bytes[24 + i] = 0xFF;
  // The count now claims 4294967295 pages of 12 bytes each, while only 12 bytes follow it.
  EXPECT_EQ(decode(bytes), std::nullopt);
}

TEST(ProgramDescription, OperationsMakeTheOutputImage) {
  const std::vector<std::uint8_t> input = {1, 2, 3};
  struct Case {
    Operation operation;
    std::uint8_t operand;
    std::vector<std::uint8_t> output;
  };
  // Five output bytes from three input bytes show what happens past the input: Add and Xor start
  // again at input[0], Copy and Reverse give zeros.
  const Case cases[] = {
      {Operation::Copy, 0, {1, 2, 3, 0, 0}},
      {Operation::Add, 0xFF, {0, 1, 2, 0, 1}},
      {Operation::Xor, 0x10, {0x11, 0x12, 0x13, 0x11, 0x12}},
      {Operation::Reverse, 0, {3, 2, 1, 0, 0}},
      {Operation::Fill, 0xA5, {0xA5, 0xA5, 0xA5, 0xA5, 0xA5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply({{7, c.operation, c.operand}}, call_with_output(7, 5), input), c.output)
        << static_cast<int>(c.operation);
  }
  EXPECT_EQ(apply({{7, Operation::Add, 4}}, call_with_output(7, 2), {}), (std::vector<std::uint8_t>{4, 4}));
  EXPECT_EQ(apply({{8, Operation::Copy, 0}}, call_with_output(7, 2), input), std::nullopt);
  // 2^40 bytes is over the 2^28 limit, so apply refuses although a rule matches.
  EXPECT_EQ(apply({{7, Operation::Copy, 0}}, call_with_output(7, std::uint64_t{1} << 40), input), std::nullopt);
}

}  // namespace
}  // namespace zor::program_description
