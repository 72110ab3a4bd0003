#pragma once
// Which devices a job runs on: the nodes named on the command line, else those
// of ZOR_DEVICES, else ZOR_DEVICE, else /dev/zor0; or emulated devices in this
// process. Shared by the commands that run work on devices.

#include <cstddef>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace zor::tools {

// A device of a job: its node and whether it is emulated in this process.
struct DeviceChoice {
  std::string node;
  bool emulated = false;
};

// A choice the user has to correct: `source` is the option or variable that
// named it ("--device", "ZOR_DEVICES"), `message` says what is wrong.
struct DeviceChoiceError {
  std::string source;
  std::string message;
};

// The one node of ZOR_DEVICE, or /dev/zor0 when it is unset or empty.
std::string default_device();

// The nodes of ZOR_DEVICES (comma-separated; spaces around an item trimmed,
// empty items skipped) if it names any, else default_device().
std::vector<std::string> default_devices();

// The name a device's files are given: its node's file name ("zor0").
std::string device_name(const std::string& node);

// The devices of a job, in the order given: `emulate_devices` emulated ones
// (/dev/zor0 up) when it is not 0; else each of `given`, or default_devices()
// when none is; `emulate` keeps the first of those alone, emulated. An empty
// node, a node given twice and two nodes with the same name (each device's
// files are named after it) are refused.
tl::expected<std::vector<DeviceChoice>, DeviceChoiceError> choose_devices(const std::vector<std::string>& given,
                                                                          bool emulate, std::size_t emulate_devices);

}  // namespace zor::tools
