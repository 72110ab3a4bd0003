#pragma once
// zor.emulator.Emulator: an emulated device a runtime can be opened on, with
// its device thread when it runs in real time. Shared between its Python
// object and every runtime opened on it, so it lives as long as either.

#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "zor/emulator/device_thread.hpp"
#include "zor/emulator/emulator.hpp"

namespace zor::python {

class EmulatedDevice {
 public:
  EmulatedDevice(std::string node_path, bool real_time);
  ~EmulatedDevice();
  EmulatedDevice(const EmulatedDevice&) = delete;
  EmulatedDevice& operator=(const EmulatedDevice&) = delete;

  emulator::Emulator& emulator() { return *emulator_; }
  bool real_time() const { return thread_ != nullptr; }

 private:
  std::unique_ptr<emulator::Emulator> emulator_;
  std::unique_ptr<emulator::DeviceThread> thread_;
};

void bind_emulator(pybind11::module_& module);

}  // namespace zor::python
