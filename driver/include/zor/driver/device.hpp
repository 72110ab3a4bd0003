#pragma once
// Device: the open handle on one ZOR device, its node's descriptor and its mapped
// configuration space. Every register access of the stack names its register by
// a handle from registers.hpp and makes exactly one 32-bit access; only writes
// recorded as offsets (a configuration image's, a package's) come in raw, checked
// to be word offsets inside the space. Loaders, attachments, guards and sessions
// borrow a Device by address, so a Device never moves: `open` hands it out on
// the heap, and whoever owns the pointer may move it freely. Its StepObserver,
// if any, hears every step done on it (steps.hpp), on the thread that does it.
// A Device, with everything that borrows it, is used from one thread at a
// time; devices share nothing, so each may have a thread of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "zor/driver/device_claim.hpp"
#include "zor/driver/error.hpp"
#include "zor/driver/kernel_interface.hpp"
#include "zor/driver/platform.hpp"
#include "zor/driver/registers.hpp"
#include "zor/driver/steps.hpp"
#include "zor/driver/unique_descriptor.hpp"
#include "zor/driver/unique_mapping.hpp"

namespace zor::driver {

template <typename T = void>
using Result = tl::expected<T, DriverError>;

// Operations that change the device, its registers or what is attached to it
// are not const; a const Device can only be read. Neither copyable nor
// movable: its borrowers keep its address.
class Device {
 public:
  // Opens the node, maps its configuration space, attaches and sets the ID.
  // `observer`, if given, must outlive the device.
  [[nodiscard]] static Result<std::unique_ptr<Device>> open(std::string_view path,
                                                            Platform& platform = linux_platform(),
                                                            StepObserver* observer = nullptr);

  Device(Device&&) = delete;
  Device& operator=(Device&&) = delete;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  // Unmaps the configuration space, then closes the descriptor, reporting each
  // to the observer; failures are ignored.
  ~Device();

  // Bring-up.
  [[nodiscard]] Result<> initialize();
  [[nodiscard]] Result<> replay_configuration(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Result<> clear_host_sync_marks();
  [[nodiscard]] Result<MailboxMessage> mailbox(const MailboxMessage& request);

  // Registers, by handle.
  [[nodiscard]] Result<std::uint32_t> read(reg::Register target) const;
  [[nodiscard]] Result<> write(reg::Register target, std::uint32_t value);
  // A write that data recorded as an offset: a configuration image's or a
  // package's. An offset that is not a word inside the space is refused unwritten.
  [[nodiscard]] Result<> write_recorded(std::uint32_t offset, std::uint32_t value);
  [[nodiscard]] static Result<> check_offset(std::uint32_t offset);

  // Kernel-driver requests: success is a result of exactly 0.
  [[nodiscard]] Result<> ioctl_value(unsigned long request, std::uint64_t value, std::string_view operation);
  [[nodiscard]] Result<> ioctl_pointer(unsigned long request, const void* value, std::string_view operation);

  // Synchronisation marks on the HSP registers and the autoloader's busy bit.
  // set_mark posts on reg::hsp::MARK. A wait on a mark reports its begin and end
  // with `purpose`, what it waits for.
  [[nodiscard]] Result<> set_mark(std::uint32_t mark);
  [[nodiscard]] Result<> write_sync_mark(reg::MarkRegister target, std::uint32_t mark);
  [[nodiscard]] Result<> wait_mark(reg::MarkRegister target, std::uint32_t expected, std::chrono::nanoseconds timeout,
                                   steps::WaitFor purpose) const;
  [[nodiscard]] Result<> wait_autoloader(std::chrono::nanoseconds timeout) const;

  // Host buffers reachable by the device under a small index.
  [[nodiscard]] Result<> attach_buffer(std::uint32_t index, const void* address, std::size_t size);
  // What a detach left: the memory detached; nothing attached under `index`
  // (the driver refuses with EINVAL), so the device cannot reach the memory
  // either; or a failure after which it may still reach the memory, which must
  // then stay mapped.
  enum class DetachOutcome { Detached, NotAttached, Failed };
  [[nodiscard]] DetachOutcome detach_buffer(std::uint32_t index);
  [[nodiscard]] Result<> detach_all_buffers();

  // Hands `step` to the device's observer; nothing without one.
  template <typename S>
  void report(const S& step) const {
    report_step(observer_, step);
  }

  Platform& platform() const { return *platform_; }
  int fd() const { return descriptor_.get(); }

  // The host session that holds the device's pages: from its first start until
  // it goes, no other session may start (it would take the pages over, and the
  // older one's end would detach them from under it). Refused with Invalid
  // "another host session is started on this device" while a claim is held.
  [[nodiscard]] Result<DeviceClaim> claim_session();
  bool session_claimed() const { return session_claimed_; }

 private:
  friend class DeviceClaim;

  Device(Platform& platform, UniqueDescriptor descriptor, UniqueMapping config, StepObserver* observer)
      : platform_(&platform), descriptor_(std::move(descriptor)), config_(std::move(config)), observer_(observer) {}

  // One access at a byte offset, checked first. Handles reach them, and so do
  // recorded writes; nothing outside the Device reads a register by offset.
  [[nodiscard]] Result<std::uint32_t> read_word(std::uint32_t offset) const;
  [[nodiscard]] Result<> write_word(std::uint32_t offset, std::uint32_t value);

  // The register at a checked byte offset.
  volatile std::uint32_t* config_word(std::uint32_t offset) const {
    return static_cast<volatile std::uint32_t*>(config_.address()) + offset / 4;
  }

  Platform* platform_;
  // Declared before the mapping, so it is closed after the mapping is gone.
  UniqueDescriptor descriptor_;
  UniqueMapping config_;
  StepObserver* observer_;
  bool session_claimed_ = false;
};

// Blocks every signal for the calling thread; nothing unblocks them again.
[[nodiscard]] Result<> block_device_interrupt_signals(Platform& platform = linux_platform());

}  // namespace zor::driver
