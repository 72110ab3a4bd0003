#pragma once
// Runtime: the facade through which a program uses one ZOR device. It owns an
// open, initialised and configured Device; loaders and sessions borrow it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zor/driver/device.hpp"
#include "zor/driver/error.hpp"
#include "zor/driver/host_session.hpp"
#include "zor/driver/transport_memory.hpp"
#include "zor/package/application.hpp"
#include "zor/runtime/runtime_error.hpp"

namespace zor::runtime {

// A program holds one Runtime per device, used with its loaders and sessions
// from one thread at a time: open blocks every signal of the calling thread for
// good, and every later wait blocks it. Runtimes of different devices share no
// state, so each may run on a thread of its own at once with the others; what
// they are given may be shared only where its type says so (an Application,
// linux_platform(), a StoppablePlatform), never an Emulator.
class Runtime {
 public:
  // Blocks the calling thread's signals, opens the node, initialises the device
  // and replays `configuration`. On failure the device is closed again.
  // `observer`, if given, hears the device's steps and must outlive the runtime.
  //
  // `configuration` is the contents of a device configuration file (magic
  // "ZORCFG1\0", a count, then offset and value pairs): register writes
  // recorded for the device, not for an application. It comes with the device,
  // as a file whose path the program is given (hardware_smoke: ZOR_CONFIG);
  // `zor sample DIR` writes one for the emulated device. read_file
  // (zor/runtime/read_file.hpp) reads it.
  [[nodiscard]] static Result<Runtime> open(std::string_view device_path, std::span<const std::uint8_t> configuration,
                                            driver::Platform& platform = driver::linux_platform(),
                                            driver::StepObserver* observer = nullptr);

  // Installs the secondary loader from the `bootloader` ELF image, loads every
  // tile of `application` and starts it with `final_mark` (0: the batch count),
  // then applies the application's device configuration writes in order.
  // After a failed load no configuration write is applied, and no package
  // counts as loaded. Refused with Invalid, before the device is touched,
  // while a host session holds the device.
  //
  // `bootloader` is the contents of the bootloader image, an ELF file carrying
  // the secondary loader that runs on the tiles and takes their images. It is
  // not part of this stack and not part of the package: it comes with the
  // device's software, as a file whose path the program is given
  // (hardware_smoke: ZOR_BOOTLOADER); `zor sample DIR` writes one for the
  // emulated device.
  [[nodiscard]] Result<> load(const package::Application& application, std::span<const std::uint8_t> bootloader,
                              std::uint32_t final_mark);
  // The same, started with the application's own start-up mark
  // (`host_exchange.startup_mark`): what its host-exchange session expects.
  [[nodiscard]] Result<> load(const package::Application& application, std::span<const std::uint8_t> bootloader);

  // Both, handing the tiles over in `memory`, set up ahead through the platform
  // this runtime was opened with (driver::TransportMemory::prepare), so that
  // the set-up overlaps reading the package and bringing the device up. For
  // the shortest cold start: prepare, read the package, open, load.
  [[nodiscard]] Result<> load(const package::Application& application, std::span<const std::uint8_t> bootloader,
                              std::uint32_t final_mark, driver::TransportMemory memory);
  [[nodiscard]] Result<> load(const package::Application& application, std::span<const std::uint8_t> bootloader,
                              driver::TransportMemory memory);

  // A host-exchange session on the runtime's device, with its own copy of the
  // application's host-exchange description; it must not outlive the runtime.
  // Refused with Invalid, before the device is touched, when nothing has been
  // loaded or `application` is not the package loaded (by build digest).
  [[nodiscard]] Result<driver::HostSession> host_session(const package::Application& application);

  driver::Device& device() { return *device_; }
  const driver::Device& device() const { return *device_; }

  // Moving a runtime leaves its device where it is, so loaders and sessions
  // that borrowed it keep working; a moved-from runtime may only be destroyed.
  Runtime(Runtime&&) noexcept = default;
  Runtime& operator=(Runtime&&) = delete;

 private:
  explicit Runtime(std::unique_ptr<driver::Device> device) : device_(std::move(device)) {}

  // The load, in `memory` when it is given.
  [[nodiscard]] Result<> load_through(const package::Application& application, std::span<const std::uint8_t> bootloader,
                                      std::uint32_t final_mark, driver::TransportMemory* memory);

  std::unique_ptr<driver::Device> device_;
  // The build digest of the package the last load put on the device, if it succeeded.
  std::optional<package::Digest> loaded_;
};

}  // namespace zor::runtime
