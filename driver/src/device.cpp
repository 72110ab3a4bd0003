#include "zor/driver/device.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "zor/log/log.hpp"

namespace zor::driver {

using log::Level;

Result<Device> Device::open(std::string_view path, Platform& platform) {
  ZOR_EVENT(Level::Info, "zor_driver", "opening ZOR device", {"path", path});
  if (path.find('\0') != std::string_view::npos) return tl::unexpected(DriverError::invalid("NUL in path"));
  const std::string terminated(path);

  const int fd = platform.open(terminated.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(io_error("open ZOR device"));

  void* config = platform.mmap(nullptr, kConfigSpaceSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (config == MAP_FAILED) {
    DriverError error = io_error("map configuration BAR");
    platform.close(fd);
    return tl::unexpected(std::move(error));
  }

  Device device(platform, fd, static_cast<volatile std::uint32_t*>(config));
  if (auto attached = device.ioctl_value(request::kAttach, 0, "attach ZOR"); !attached) {
    return tl::unexpected(std::move(attached.error()));
  }
  if (auto identified = device.ioctl_value(request::kSetId, 0, "set ZOR ID"); !identified) {
    return tl::unexpected(std::move(identified.error()));
  }
  ZOR_EVENT(Level::Info, "zor_driver", "ZOR device attached", {"path", path});
  return device;
}

Device::Device(Device&& other) noexcept
    : platform_(other.platform_),
      fd_(std::exchange(other.fd_, -1)),
      config_(std::exchange(other.config_, nullptr)),
      started_session_(std::exchange(other.started_session_, nullptr)) {}

Device::~Device() {
  if (config_ != nullptr) platform_->munmap(const_cast<std::uint32_t*>(config_), kConfigSpaceSize);
  if (fd_ >= 0) platform_->close(fd_);
}

Result<> Device::check_offset(std::uint32_t offset) {
  if (offset % 4 != 0 || offset > kLastRegisterOffset) {
    return tl::unexpected(DriverError::invalid("configuration offset " + hex(offset)));
  }
  return {};
}

Result<std::uint32_t> Device::read_config(std::uint32_t offset) const {
  return check_offset(offset).map([&] { return platform_->load32(config_ + offset / 4); });
}

Result<> Device::write_config(std::uint32_t offset, std::uint32_t value) const {
  return check_offset(offset).map([&] { platform_->store32(config_ + offset / 4, value); });
}

Result<> Device::ioctl_value(unsigned long request, std::uint64_t value, std::string_view operation) const {
  if (platform_->ioctl(fd_, request, static_cast<unsigned long>(value)) != 0) {
    return tl::unexpected(io_error(operation));
  }
  return {};
}

Result<> Device::ioctl_pointer(unsigned long request, const void* value, std::string_view operation) const {
  if (platform_->ioctl(fd_, request, reinterpret_cast<unsigned long>(value)) != 0) {
    return tl::unexpected(io_error(operation));
  }
  return {};
}

Result<MailboxMessage> Device::mailbox(const MailboxMessage& request) const {
  MailboxMessage response;
  const MailboxArgument argument{&request, &response};
  if (auto sent = ioctl_pointer(request::kMailbox, &argument, "ICU mailbox transaction"); !sent) {
    return tl::unexpected(std::move(sent.error()));
  }
  return response;
}

DriverError io_error(std::string_view operation) { return DriverError::io(operation, errno); }

Result<> block_device_interrupt_signals(Platform& platform) {
  if (const int error = platform.block_all_signals(); error != 0) {
    return tl::unexpected(DriverError::io("block device interrupt signals", error));
  }
  return {};
}

Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return tl::unexpected(DriverError::invalid("truncated data"));
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

std::string hex(std::uint64_t value) { return fmt::format("0x{:x}", value); }

}  // namespace zor::driver
