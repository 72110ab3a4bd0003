// The facade strings the driver's steps together; every error it returns is
// the driver's, wrapped. The device configuration an application asks for is
// applied only once it has been loaded and started.

#include "zor/runtime/runtime.hpp"

#include <memory>

#include "zor/base/try.hpp"
#include "zor/driver/loader.hpp"

namespace zor::runtime {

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
  return {};
}

Result<> Runtime::load(const package::Application& application, std::span<const std::uint8_t> bootloader) {
  return load(application, bootloader, application.host_exchange.startup_mark);
}

Result<driver::HostSession> Runtime::host_session(const package::Application& application) {
  return ZOR_TRY(driver::HostSession::create(*device_, application.host_exchange));
}

}  // namespace zor::runtime
