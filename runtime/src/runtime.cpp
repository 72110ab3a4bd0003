// The facade strings the driver's steps together; every error it returns is
// the driver's, wrapped. The device configuration an application asks for is
// applied only once it has been loaded and started. The runtime remembers
// which package it loaded, so that a session for another one, whose pages
// the device's application would not match, is refused before it starts.

#include "zor/runtime/runtime.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "zor/base/try.hpp"
#include "zor/driver/loader.hpp"

namespace zor::runtime {

namespace {

// The first 8 bytes of a build digest in hexadecimal: enough to tell two packages apart when reading.
std::string short_digest(const package::Digest& digest) {
  std::string text;
  for (std::size_t index = 0; index < 8; ++index) text += fmt::format("{:02x}", digest[index]);
  return text;
}

}  // namespace

Result<Runtime> Runtime::open(std::string_view device_path, std::span<const std::uint8_t> configuration,
                              driver::Platform& platform, driver::StepObserver* observer) {
  ZOR_TRY(driver::block_device_interrupt_signals(platform));
  std::unique_ptr<driver::Device> device = ZOR_TRY(driver::Device::open(device_path, platform, observer));
  ZOR_TRY(device->initialize());
  ZOR_TRY(device->replay_configuration(configuration));
  return Runtime(std::move(device));
}

Result<> Runtime::load(const package::Application& application, std::span<const std::uint8_t> bootloader,
                       std::uint32_t final_mark) {
  return load_through(application, bootloader, final_mark, nullptr);
}

Result<> Runtime::load(const package::Application& application, std::span<const std::uint8_t> bootloader,
                       std::uint32_t final_mark, driver::TransportMemory memory) {
  return load_through(application, bootloader, final_mark, &memory);
}

Result<> Runtime::load(const package::Application& application, std::span<const std::uint8_t> bootloader,
                       driver::TransportMemory memory) {
  return load_through(application, bootloader, application.host_exchange.startup_mark, &memory);
}

Result<> Runtime::load_through(const package::Application& application, std::span<const std::uint8_t> bootloader,
                               std::uint32_t final_mark, driver::TransportMemory* memory) {
  // A load would take the exchange buffers from under the session's pages.
  if (device_->session_claimed()) {
    return tl::unexpected(
        driver::DriverError::invalid("a host session is open on this device: end it before loading a package"));
  }
  loaded_.reset();
  {
    auto loader = ZOR_TRY(driver::Loader::create(*device_, bootloader));
    if (memory != nullptr) {
      ZOR_TRY(loader.load(application, final_mark, std::move(*memory)));
    } else {
      ZOR_TRY(loader.load(application, final_mark));
    }
  }
  for (const package::DeviceConfigWrite& write : application.device_config_writes) {
    ZOR_TRY(device_->write_recorded(write.offset, write.value));
  }
  loaded_ = application.build_digest();
  return {};
}

Result<> Runtime::load(const package::Application& application, std::span<const std::uint8_t> bootloader) {
  return load(application, bootloader, application.host_exchange.startup_mark);
}

Result<driver::HostSession> Runtime::host_session(const package::Application& application) {
  if (!loaded_) {
    return tl::unexpected(
        driver::DriverError::invalid("no package is loaded on this device: load one before starting a host session"));
  }
  if (const package::Digest wanted = application.build_digest(); wanted != *loaded_) {
    return tl::unexpected(driver::DriverError::invalid(
        fmt::format("the session's package (build digest {}) is not the one loaded on this device (build digest {})",
                    short_digest(wanted), short_digest(*loaded_))));
  }
  return ZOR_TRY(driver::HostSession::create(*device_, application.host_exchange));
}

}  // namespace zor::runtime
