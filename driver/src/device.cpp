/*
 * Opens the device node, maps its configuration space and wraps both in a Device that carries
 * register access, ioctls and host-buffer attachment. open builds the Device only once the
 * descriptor and mapping are both valid, then attaches it and sets its ID. Register traffic
 * funnels through read_word and write_word, which check the offset before touching the mapping.
 * Most kernel requests funnel through the two ioctl helpers, which turn a non-zero answer into an
 * Io error; detach_buffer calls ioctl itself because its callers need three outcomes.
 */
#include "zor/driver/device.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "zor/base/try.hpp"
#include "zor/log/log.hpp"

namespace zor::driver {

using log::Level;

Result<std::unique_ptr<Device>> Device::open(std::string_view path, Platform& platform, StepObserver* observer) {
  ZOR_EVENT(Level::Info, "zor_driver", "opening ZOR device", {"path", path});
  report_step(observer, steps::OpenBegun{path});
  // The platform gets a C string, which ends at the first NUL: a path "/dev/a\0b" would open
  // "/dev/a" instead of failing.
  if (path.find('\0') != std::string_view::npos) return tl::unexpected(DriverError::invalid("NUL in path"));
  const std::string terminated(path);

  // On every failure below, the error (and its errno) is taken before the
  // owners that go out of scope unmap and close.
  UniqueDescriptor descriptor(platform, platform.open(terminated.c_str(), O_RDWR | O_CLOEXEC));
  if (!descriptor) return tl::unexpected(io_error("open ZOR device"));

  UniqueMapping config(
      platform, platform.mmap(nullptr, CONFIG_SPACE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor.get(), 0),
      CONFIG_SPACE_SIZE);
  if (!config) return tl::unexpected(io_error("map configuration BAR"));

  // From here the Device owns the descriptor and the mapping, so a failed ATTACH or SET_ID
  // destroys it, and its destructor releases both and reports that to the observer.
  std::unique_ptr<Device> device(new Device(platform, std::move(descriptor), std::move(config), observer));
  ZOR_TRY(device->ioctl_value(request::ATTACH, 0, "attach ZOR"));
  ZOR_TRY(device->ioctl_value(request::SET_ID, 0, "set ZOR ID"));
  ZOR_EVENT(Level::Info, "zor_driver", "ZOR device attached", {"path", path});
  device->report(steps::OpenDone{path});
  return device;
}

Device::~Device() {
  // Released here rather than by the members' destructors, in the same order,
  // so that the observer hears each release.
  config_ = UniqueMapping(*platform_);
  report(steps::ConfigurationUnmapped{});
  descriptor_ = UniqueDescriptor(*platform_);
  report(steps::NodeClosed{});
}

Result<> Device::check_offset(std::uint32_t offset) {
  // Registers are 32-bit words, so 0x6 is refused as misaligned, while 0x8 passes if it is not
  // above the last register.
  if (offset % 4 != 0 || offset > LAST_REGISTER_OFFSET) {
    return tl::unexpected(DriverError::invalid("configuration offset " + hex_address(offset)));
  }
  return {};
}

Result<std::uint32_t> Device::read_word(std::uint32_t offset) const {
  // map runs the load only after the check has passed; a bad offset comes back as the error
  // without reaching the mapping.
  return check_offset(offset).map([&] { return platform_->load32(config_word(offset)); });
}

Result<> Device::write_word(std::uint32_t offset, std::uint32_t value) {
  return check_offset(offset).map([&] { platform_->store32(config_word(offset), value); });
}

Result<std::uint32_t> Device::read(reg::Register target) const { return read_word(target.offset()); }

Result<> Device::write(reg::Register target, std::uint32_t value) { return write_word(target.offset(), value); }

Result<> Device::write_recorded(std::uint32_t offset, std::uint32_t value) { return write_word(offset, value); }

Result<> Device::ioctl_value(unsigned long request, std::uint64_t value, std::string_view operation) {
  if (platform_->ioctl(fd(), request, static_cast<unsigned long>(value)) != 0) {
    return tl::unexpected(io_error(operation));
  }
  return {};
}

Result<> Device::ioctl_pointer(unsigned long request, const void* value, std::string_view operation) {
  // The address itself travels as the argument, so whatever value points to must stay alive at
  // least until the ioctl returns.
  if (platform_->ioctl(fd(), request, reinterpret_cast<unsigned long>(value)) != 0) {
    return tl::unexpected(io_error(operation));
  }
  return {};
}

Result<MailboxMessage> Device::mailbox(const MailboxMessage& request) {
  MailboxMessage response;
  const MailboxArgument argument{&request, &response};
  ZOR_TRY(ioctl_pointer(request::MAILBOX, &argument, "ICU mailbox transaction"));
  return response;
}

Result<> Device::attach_buffer(std::uint32_t index, const void* address, std::size_t size) {
  // The size is narrowed to 32 bits below, where 0x100000000 would become 0.
  if (size > 0xFFFFFFFFu) return tl::unexpected(DriverError::invalid("host buffer too large"));
  if (size == 0) return tl::unexpected(DriverError::invalid("empty host buffer"));
  const AttachBufferData data{index, static_cast<std::uint32_t>(size), reinterpret_cast<std::uint64_t>(address)};
  return ioctl_pointer(request::ATTACH_BUFFER, &data, "attach host buffer");
}

Device::DetachOutcome Device::detach_buffer(std::uint32_t index) {
  if (platform_->ioctl(fd(), request::DETACH_BUFFER, index) == 0) return DetachOutcome::Detached;
  // errno must be read before any other call can change it. EINVAL counts as nothing attached
  // under the index, which lets detach_or_keep_mapped leave the memory free to be unmapped; other
  // errors make it keep the memory.
  return errno == EINVAL ? DetachOutcome::NotAttached : DetachOutcome::Failed;
}

Result<> Device::detach_all_buffers() { return ioctl_value(request::DETACH_ALL_BUFFERS, 0, "detach all host buffers"); }

Result<> block_device_interrupt_signals(Platform& platform) {
  // The error number is the return value here, so it is passed on explicitly instead of being
  // taken from errno by io_error.
  if (const int error = platform.block_all_signals(); error != 0) {
    return tl::unexpected(DriverError::io("block device interrupt signals", error));
  }
  return {};
}

}  // namespace zor::driver
