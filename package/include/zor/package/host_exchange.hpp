#pragma once
// HostExchange: how a running application exchanges call inputs and outputs with
// the host: the host pages, the command word and the host calls. Every record is
// a plain value; copies are deep.

#include <cstdint>
#include <string>
#include <vector>

namespace zor::package {

// A host page, named by `index` from slices, `command_page` and `attach_order`.
struct HostPage {
  std::uint32_t index = 0;
  std::uint64_t size = 0;  // length in bytes

  friend bool operator==(const HostPage&, const HostPage&) = default;
};

// `size` bytes at `page_offset` of host page `page`, holding the bytes at
// `file_offset` of the call's input (or output) byte string.
struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;

  friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

// A call the application offers to the host, invoked by `name`.
struct HostCall {
  std::string name;
  std::uint32_t command = 0;  // written as the command word when the call runs
  std::uint32_t phases = 0;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  std::uint32_t invocations = 1;  // at least 1 in a valid package
  // Exclusive end indices into `inputs` (`outputs`) of successive batches; empty when not batched.
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;

  friend bool operator==(const HostCall&, const HostCall&) = default;
};

struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;    // page holding the 4-byte command word
  std::uint64_t command_offset = 0;  // byte offset of the command word in that page
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attach_order;  // page indices, in the order they are attached
  std::vector<HostCall> calls;

  friend bool operator==(const HostExchange&, const HostExchange&) = default;
};

}  // namespace zor::package
