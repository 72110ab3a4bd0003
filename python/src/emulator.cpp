/*
 * Binds an emulated device to Python, so that scripts can run a runtime against it, read its state
 * and inject faults. EmulatedDevice owns the emulator and, in real time, a device thread that runs
 * it; on virtual time there is no such thread. Access to the device's registers, notes, loaders
 * and application goes through locked, which holds the device mutex for one callback. The Call
 * enum is registered before the Emulator class, whose methods take it as an argument.
 */
#include "emulator.hpp"

#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include <pybind11/stl.h>

#include "zor/emulator/device_map.hpp"

namespace zor::python {
namespace py = pybind11;

EmulatedDevice::EmulatedDevice(std::string node_path, bool real_time)
    : emulator_(std::make_unique<emulator::Emulator>(
          std::move(node_path), real_time ? emulator::Timing::RealTime : emulator::Timing::Virtual)) {
  // The thread is given a reference to the emulator, so the emulator has to exist first. Without
  // real_time the pointer stays null, and the destructor's reset does nothing.
  if (real_time) thread_ = std::make_unique<emulator::DeviceThread>(*emulator_);
}

// The device thread stops before the emulator it runs goes.
EmulatedDevice::~EmulatedDevice() { thread_.reset(); }

namespace {

using Shared = std::shared_ptr<EmulatedDevice>;

// Reads of the device's state take its lock: a device thread may be acting on it.
template <typename Read>
auto locked(EmulatedDevice& device, Read read) {
  // The lock covers the whole callback, and the plain auto return type makes the result a copy, so
  // a list is complete before the device can change again. Python callers hold the GIL while they
  // wait here, so code that holds this mutex must not wait for the GIL.
  std::lock_guard lock(device.emulator().device().mutex());
  return read(device.emulator());
}

std::size_t non_negative(long long value, const char* what) {
  // Tested before the cast: -1 would become the largest std::size_t and pass as a huge count.
  if (value < 0) throw py::value_error(std::string(what) + " must not be negative");
  return static_cast<std::size_t>(value);
}

std::chrono::nanoseconds seconds_of(double seconds) {
  // NaN fails every ordered comparison, so the negated form refuses it, where seconds < 0 would
  // let it through. Infinity fails the upper bound; 0 and 3600 are both accepted.
  if (!(seconds >= 0) || seconds > 3600) throw py::value_error("seconds must be in 0..3600");
  // The cast drops any fraction of a nanosecond: 0.5 becomes 500000000 ns. The bound above keeps
  // the result within 3.6e12, well inside the 64-bit range.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

int positive_errno(int error) {
  if (error <= 0) throw py::value_error("errno must be a positive error number");
  return error;
}

}  // namespace

void bind_emulator(py::module_& module) {
  py::enum_<emulator::Call>(module, "Call",
                            "The platform calls a fault can be injected into, each counted from 0 in call order.")
      .value("Open", emulator::Call::Open, "Opening the device node.")
      .value("Close", emulator::Call::Close, "Closing the node's descriptor.")
      .value("Ioctl", emulator::Call::Ioctl, "A request to the kernel driver.")
      .value("ConfigMmap", emulator::Call::ConfigMmap, "Mapping the configuration space.")
      .value("BufferMmap", emulator::Call::BufferMmap, "Mapping host-buffer memory.")
      .value("Munmap", emulator::Call::Munmap, "Unmapping memory.")
      .value("RegisterRead", emulator::Call::RegisterRead, "A read of a device register.");

  py::class_<EmulatedDevice, Shared>(
      module, "Emulator",
      "An emulated device, in this process: pass it as Runtime.open(..., emulate=emulator) to run a\n"
      "runtime on it. On virtual time (the default) its clock moves only when the host waits, so\n"
      "time-outs cost no real time; with real_time=True it runs on the monotonic clock, on a device\n"
      "thread of its own. Inject faults before the work they are meant for starts.")
      .def(py::init([](bool real_time, std::string node_path) {
             return std::make_shared<EmulatedDevice>(std::move(node_path), real_time);
           }),
           py::kw_only(), py::arg("real_time") = false, py::arg("node_path") = "/dev/zor0",
           "A fresh emulated device answering node_path, on virtual time unless real_time.")
      .def_property_readonly(
          "node_path", [](EmulatedDevice& device) { return device.emulator().node_path(); },
          "The device node path the emulator answers; a runtime must be opened on it.")
      .def_property_readonly("real_time", &EmulatedDevice::real_time,
                             "Whether the device runs in real time on its own thread.")
      .def_property_readonly(
          "violations", [](EmulatedDevice& device) { return locked(device, [](auto& e) { return e.violations(); }); },
          "The host's protocol violations the device saw, in order (a list of str); empty when the host "
          "kept to the protocol.")
      .def_property_readonly(
          "notes", [](EmulatedDevice& device) { return locked(device, [](auto& e) { return e.device().notes(); }); },
          "What the device noted about itself: what it checked and what it could not (a list of str).")
      .def_property_readonly(
          "attached_indexes",
          [](EmulatedDevice& device) { return locked(device, [](auto& e) { return e.device().attached_indexes(); }); },
          "The host-buffer indexes attached to the device now (a list of int).")
      .def_property_readonly(
          "exchange_buffer_registers",
          [](EmulatedDevice& device) {
            // One lock spans the loop, so the values form a single snapshot; locking per register
            // could mix values from before and after a change.
            return locked(device, [](auto& e) {
              std::vector<std::uint32_t> values;
              for (unsigned instance = 0; instance < emulator::registers::EXCHANGE_BUFFERS; ++instance) {
                values.push_back(e.device().reg(emulator::registers::exchange_buffer(instance)));
              }
              return values;
            });
          },
          "The value of each exchange-buffer register, by instance (a list of int): a load changes them\n"
          "and its clean-up restores them.")
      .def(
          "read_register",
          [](EmulatedDevice& device, long long offset) {
            // The negative test has to come first: -4 cast to std::size_t and increased by 4 wraps
            // to 0 and would pass the range test. The + 4 keeps the whole 32-bit word inside, so
            // no offset above CONFIG_SPACE_BYTES - 4 is accepted.
            if (offset < 0 || static_cast<std::size_t>(offset) + 4 > emulator::CONFIG_SPACE_BYTES || offset % 4 != 0) {
              throw py::value_error("offset must be a multiple of 4 inside the configuration space");
            }
            return locked(device, [&](auto& e) { return e.device().reg(static_cast<std::uint32_t>(offset)); });
          },
          py::arg("offset"), "The 32-bit register at byte offset `offset` of the configuration space.")
      .def_property_readonly(
          "open_descriptors", [](EmulatedDevice& device) { return device.emulator().open_descriptors(); },
          "Descriptors of the node open now.")
      .def_property_readonly(
          "config_mappings", [](EmulatedDevice& device) { return device.emulator().config_mappings(); },
          "Live mappings of the configuration space.")
      .def_property_readonly(
          "buffer_mappings", [](EmulatedDevice& device) { return device.emulator().buffer_mappings(); },
          "Live host-buffer mappings.")
      .def(
          "calls", [](EmulatedDevice& device, emulator::Call call) { return device.emulator().calls(call); },
          py::arg("call"), "How many times `call` was made so far: the count an occurrence refers to.")
      .def(
          "fail",
          [](EmulatedDevice& device, emulator::Call call, long long occurrence, int error,
             std::optional<unsigned long> request) {
            // Both checks run before the push_back, so a refused argument adds no fault. Entries
            // add up over calls: fail(Call.Ioctl, 0) and then fail(Call.Ioctl, 2) leave two
            // entries, for the first and the third request.
            device.emulator().faults().occurrences.push_back(
                {call, non_negative(occurrence, "occurrence"), positive_errno(error), request});
          },
          py::arg("call"), py::arg("occurrence"), py::arg("errno") = EIO, py::arg("request") = py::none(),
          "Makes occurrence number `occurrence` (from 0) of `call` fail with `errno` and no effect; with\n"
          "`request` given, only that request code's occurrences of Call.Ioctl count. A failed register\n"
          "read returns all ones, as a device that dropped off the bus does.")
      .def(
          "stall_loader_from",
          [](EmulatedDevice& device, long long handover) {
            // Checked outside the lock, so a ValueError leaves the loader as it was. Hand-overs
            // below this number still go through: 2 lets numbers 0 and 1 pass, while 0 stalls from
            // the first.
            const std::size_t from = non_negative(handover, "handover");
            locked(device, [&](auto& e) {
              e.secondary_loader().stall_from(from);
              // The value is discarded; the Python method returns None.
              return 0;
            });
          },
          py::arg("handover"),
          "The device's loader never takes hand-over number `handover` (from 0) or any later one: a load\n"
          "waits there until its time-out, or until it is stopped.")
      .def(
          "set_loader_take_time",
          [](EmulatedDevice& device, double seconds) {
            // Converted first, so a refused value leaves the earlier take time in force.
            const auto duration = seconds_of(seconds);
            locked(device, [&](auto& e) {
              e.secondary_loader().set_take_time(duration);
              return 0;
            });
          },
          py::arg("seconds"),
          "How long the device's loader takes from a hand-over's mark to its clearing (default 200 µs):\n"
          "a slower device, for a load that takes a while.")
      .def(
          "set_call_response_time",
          [](EmulatedDevice& device, double seconds) {
            // As with the take time, a bad value throws before anything changes. Passing 0.002
            // asks for about 2 ms per answer, ten times the default.
            const auto duration = seconds_of(seconds);
            locked(device, [&](auto& e) {
              e.application().set_response_delay(duration);
              return 0;
            });
          },
          py::arg("seconds"),
          "How long the loaded application takes to answer each hand-over of the host exchange\n"
          "(default 200 µs): a slow call.")
      .def(
          "stall_autoloader",
          [](EmulatedDevice& device) {
            // Nothing bound on this class lifts the stall, so a test that needs a working
            // autoloader again has to make a fresh Emulator.
            locked(device, [](auto& e) {
              e.autoloader().stall();
              return 0;
            });
          },
          "The device's hardware autoloader never completes a start command from now on.");
}

}  // namespace zor::python
