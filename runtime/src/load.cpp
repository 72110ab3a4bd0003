// Runtime::load: the loader does the load; the device configuration the
// application asks for is applied only once it has been loaded and started.

#include "zor/base/try.hpp"
#include "zor/driver/loader.hpp"
#include "zor/runtime/runtime.hpp"

namespace zor::runtime {

Result<> Runtime::load(const package::Application& application, std::span<const std::uint8_t> bootloader,
                       std::uint32_t final_mark) {
  {
    auto loader = ZOR_TRY(driver::Loader::create(device_, bootloader));
    ZOR_TRY(loader.load(application, final_mark));
  }
  for (const package::DeviceConfigWrite& write : application.device_config_writes) {
    ZOR_TRY(device_.write_config(write.offset, write.value));
  }
  return {};
}

Result<> Runtime::load(const package::Application& application, std::span<const std::uint8_t> bootloader) {
  return load(application, bootloader, application.host_exchange.startup_mark);
}

}  // namespace zor::runtime
