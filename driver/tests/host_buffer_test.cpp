// Host buffers, their attachment under an index and the scope value that keeps
// one attached, against the emulated kernel driver.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "host_buffer.hpp"
#include "zor/driver/testing/emulated_device_test.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/log/capture.hpp"

namespace zor::driver {
namespace {

using emulator::Emulator;
using Lines = std::vector<std::string>;

// The violation check in TearDown comes after the buffers and attachments local to a test have
// gone, so it also covers what their destructors asked of the emulator.
class HostBufferTest : public testing::EmulatedDeviceTest {
 protected:
  void TearDown() override { EXPECT_EQ(emulator.violations(), Lines{}); }
};

// Sizes 1 and 5000 are not whole pages, so they show that the reported length is the requested one
// and not a rounded one. Each pass frees its buffer before the next allocates, which keeps the
// mapping count at 1 inside the loop.
TEST_F(HostBufferTest, IsZeroedPageAlignedAndExactlyAsLongAsAskedFor) {
  for (std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{5000}}) {
    auto buffer = HostBuffer::allocate(emulator, size);
    ASSERT_TRUE(buffer) << size;
    EXPECT_EQ(buffer->size(), size);
    EXPECT_EQ(buffer->bytes().size(), size);
    EXPECT_EQ(buffer->bytes_mut().size(), size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->data()) % 4096, 0u);
    EXPECT_TRUE(std::all_of(buffer->bytes().begin(), buffer->bytes().end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(emulator.buffer_mappings(), 1u);
  }
  EXPECT_EQ(emulator.buffer_mappings(), 0u);
}

TEST_F(HostBufferTest, AllocationFailuresAreReportedWithTheSystemError) {
  // A zero size comes back as an Io error carrying EINVAL, the same shape as a refused mapping,
  // and not as an Invalid error.
  auto empty = HostBuffer::allocate(emulator, 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), DriverError::io("allocate pinned host buffer", EINVAL));

  // Makes the emulated mmap fail, so the next allocation has to hand on this errno and leave no
  // mapping counted.
  emulator.faults().buffer_mmap = ENOMEM;
  auto refused = HostBuffer::allocate(emulator, 4096);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DriverError::io("allocate pinned host buffer", ENOMEM));
  EXPECT_EQ(emulator.buffer_mappings(), 0u);
}

TEST_F(HostBufferTest, MovingHandsTheMappingOverToBeReleasedOnce) {
  auto buffer = HostBuffer::allocate(emulator, 8192);
  ASSERT_TRUE(buffer);
  buffer->bytes_mut()[100] = 7;
  HostBuffer moved = std::move(*buffer);
  EXPECT_EQ(moved.bytes()[100], 7);
  {
    auto other = HostBuffer::allocate(emulator, 4096);
    ASSERT_TRUE(other);
    EXPECT_EQ(emulator.buffer_mappings(), 2u);
    moved = std::move(*other);  // releases the 8192-byte mapping
    // The count falls at the assignment itself, because the target lets go of its old mapping
    // before the scope ends. When the emptied source is destroyed afterwards the count must stay
    // at 1, or the mapping now owned by the target would have been released under it.
    EXPECT_EQ(emulator.buffer_mappings(), 1u);
  }
  EXPECT_EQ(moved.size(), 4096u);
  EXPECT_EQ(emulator.buffer_mappings(), 1u);
}

TEST_F(HostBufferTest, AttachGivesTheDeviceTheRangeUnderItsIndex) {
  auto buffer = HostBuffer::allocate(emulator, 4096);
  ASSERT_TRUE(buffer);
  ASSERT_TRUE(device->attach_buffer(3, buffer->data(), buffer->size()));
  // Comparing addresses shows that the device reaches the caller's own memory and not a copy of
  // it.
  const auto reached = emulator.device().host_buffer(3);
  EXPECT_EQ(reached.data(), buffer->data());
  EXPECT_EQ(reached.size(), 4096u);

  EXPECT_EQ(device->detach_buffer(3), Device::DetachOutcome::Detached);
  EXPECT_FALSE(emulator.device().buffer_attached(3));
  // The log shows the attach argument only as "ptr", since an address differs between runs, while
  // detach passes the index itself.
  EXPECT_EQ(accesses(), (Lines{"ioctl 0xc008ed0b ptr", "ioctl 0xc008ed0c 0x3"}));
}

TEST_F(HostBufferTest, AttachChecksTheSizeBeforeAskingTheDriver) {
  std::uint8_t byte = 0;
  // 0x100000000 is 2^32, one more than a 32-bit length can hold; cut to 32 bits it would turn into
  // 0. The empty log below shows that both bad sizes are refused before a request is made.
  auto too_large = device->attach_buffer(1, &byte, 0x100000000);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), DriverError::invalid("host buffer too large"));
  auto empty = device->attach_buffer(1, &byte, 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), DriverError::invalid("empty host buffer"));
  EXPECT_EQ(accesses(), Lines{});

  // The largest size passes to the driver unchanged.
  ASSERT_TRUE(device->attach_buffer(1, &byte, 0xFFFFFFFF));
  // Only the length of this range is looked at. It claims far more than the single byte behind it,
  // so its contents must not be read.
  EXPECT_EQ(emulator.device().host_buffer(1).size(), 0xFFFFFFFFu);
  EXPECT_EQ(device->detach_buffer(1), Device::DetachOutcome::Detached);
}

TEST_F(HostBufferTest, RequestFailuresCarryTheirOperation) {
  std::uint8_t byte = 0;
  // The fault is keyed by request, so each of the two failures can be tied to the operation text
  // of its own call.
  emulator.faults().requests[emulator::requests::ATTACH_BUFFER] = EBUSY;
  auto attached = device->attach_buffer(2, &byte, 1);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error(), DriverError::io("attach host buffer", EBUSY));

  emulator.faults().requests[emulator::requests::DETACH_ALL_BUFFERS] = EIO;
  auto detached = device->detach_all_buffers();
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error(), DriverError::io("detach all host buffers", EIO));
}

// The driver is still asked, as the logged request shows. Its refusal becomes the NotAttached
// outcome instead of an error, so a caller can tell it from a detach that really failed.
TEST_F(HostBufferTest, DetachingAnUnattachedIndexIsSilent) {
  EXPECT_EQ(device->detach_buffer(5), Device::DetachOutcome::NotAttached);
  EXPECT_EQ(accesses(), Lines{"ioctl 0xc008ed0c 0x5"});
}

TEST_F(HostBufferTest, DetachAllRemovesEveryIndex) {
  // Indexes 0 and 9 leave a gap between them, and one request with argument 0 must clear both.
  std::uint8_t bytes[2] = {};
  ASSERT_TRUE(device->attach_buffer(0, &bytes[0], 1));
  ASSERT_TRUE(device->attach_buffer(9, &bytes[1], 1));
  ASSERT_TRUE(device->detach_all_buffers());
  EXPECT_EQ(emulator.device().attached_indexes(), std::vector<std::uint32_t>{});
  EXPECT_EQ(accesses().back(), "ioctl 0xed12 0x0");
}

TEST_F(HostBufferTest, AttachmentDetachesItsIndexOnceWhenItGoes) {
  auto buffer = HostBuffer::allocate(emulator, 1);
  ASSERT_TRUE(buffer);
  {
    auto attachment = BufferAttachment::attach(*device, 4, *buffer);
    ASSERT_TRUE(attachment);
    EXPECT_EQ(attachment->index(), 4u);
    // Both the moved-from and the moved-to attachment are destroyed at the end of this block. The
    // log must then hold a single detach, and the index must stay attached until that point.
    BufferAttachment moved = std::move(*attachment);
    EXPECT_TRUE(emulator.device().buffer_attached(4));
  }
  EXPECT_FALSE(emulator.device().buffer_attached(4));
  EXPECT_EQ(accesses(), (Lines{"ioctl 0xc008ed0b ptr", "ioctl 0xc008ed0c 0x4"}));
}

TEST_F(HostBufferTest, AFailedAttachmentDetachesNothing) {
  auto allocated = HostBuffer::allocate(emulator, 1);
  ASSERT_TRUE(allocated);
  HostBuffer buffer = std::move(*allocated);
  HostBuffer emptied = std::move(buffer);  // the moved-from buffer has no memory
  {
    // Attaching fails on the buffer's zero size before the driver is asked. With no attachment
    // made, leaving the scope must not send a detach for index 4 either, hence the empty log.
    auto attachment = BufferAttachment::attach(*device, 4, buffer);
    ASSERT_FALSE(attachment);
    EXPECT_EQ(attachment.error(), DriverError::invalid("empty host buffer"));
  }
  EXPECT_EQ(accesses(), Lines{});
}

// On hardware a buffer whose detach failed may still be written by the device:
// giving its memory back would let the device write into whatever reuses it.
TEST_F(HostBufferTest, AFailedDetachKeepsTheBufferMappedForTheProcessAndWarns) {
  // Created before the buffer so that it is in place whenever the warning is logged.
  log::CapturingSink sink;
  auto allocated = HostBuffer::allocate(emulator, 4096);
  ASSERT_TRUE(allocated);
  // The optional lets the test end the buffer's life at a chosen point, here after its attachment
  // has gone.
  std::optional<HostBuffer> buffer(std::move(*allocated));
  {
    auto attachment = BufferAttachment::attach(*device, 4, *buffer);
    ASSERT_TRUE(attachment);
    // Set after the attach has succeeded, so that it hits the detach sent when the attachment
    // leaves this scope.
    emulator.faults().requests[request::DETACH_BUFFER] = EIO;
  }
  EXPECT_TRUE(emulator.device().buffer_attached(4));
  buffer->bytes_mut()[0] = 1;  // still the caller's to use
  buffer.reset();
  EXPECT_EQ(emulator.buffer_mappings(), 1u) << "the memory was given back while the device may reach it";
  const auto warnings = sink.with_message("host buffer kept mapped after a failed detach");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].number("index"), 4u);
  EXPECT_EQ(warnings[0].number("bytes"), 4096u);

  // A confirmed detach gives the memory back as usual.
  emulator.faults().requests.clear();
  auto reallocated = HostBuffer::allocate(emulator, 4096);
  ASSERT_TRUE(reallocated);
  std::optional<HostBuffer> second(std::move(*reallocated));
  { ASSERT_TRUE(BufferAttachment::attach(*device, 5, *second)); }
  // The attachment was a temporary inside the assertion, so index 5 is already detached when the
  // buffer goes.
  second.reset();
  // The one mapping left is the first buffer's, which is kept for good; the second buffer's has
  // been returned.
  EXPECT_EQ(emulator.buffer_mappings(), 1u);
}

// The attachment decides whether memory may be given back when it goes, so it
// must follow its buffer wherever the buffer moves: a failed final detach keeps
// the memory the buffer moved to, not the emptied buffer it came from.
TEST_F(HostBufferTest, AnAttachmentFollowsItsBufferWhenTheBufferMoves) {
  // Lambdas without captures convert to this function pointer, so a row is just a name and an
  // action. Both parameters are optionals because move construction needs emplace to build a new
  // buffer in place of the old one.
  struct Move {
    const char* name;
    void (*apply)(std::optional<HostBuffer>& from, std::optional<HostBuffer>& to);
  };
  // Either way of moving ends the target's 8192-byte spare and leaves the 4096-byte mapping in its
  // place: emplace destroys the old buffer first, assignment releases its memory.
  const Move moves[] = {
      {"move construction",
       [](std::optional<HostBuffer>& from, std::optional<HostBuffer>& to) { to.emplace(std::move(*from)); }},
      {"move assignment",
       [](std::optional<HostBuffer>& from, std::optional<HostBuffer>& to) {
         *to = std::move(*from);  // `to` held an unattached buffer of its own
       }},
  };
  for (const Move& move : moves) {
    SCOPED_TRACE(move.name);
    log::CapturingSink sink;
    // Each row keeps one mapping for the rest of the process, so counts are taken relative to
    // this: the first row starts at 0 and ends at 1, the second starts at 1 and ends at 2.
    const std::size_t kept_before = emulator.buffer_mappings();  // kept by earlier rows
    auto allocated = HostBuffer::allocate(emulator, 4096);
    auto spare = HostBuffer::allocate(emulator, 8192);
    ASSERT_TRUE(allocated && spare);
    std::optional<HostBuffer> from(std::move(*allocated));
    std::optional<HostBuffer> to(std::move(*spare));
    {
      auto attachment = BufferAttachment::attach(*device, 4, *from);
      ASSERT_TRUE(attachment);
      move.apply(from, to);
      // Destroying the emptied source must not unmap the range that the target now owns, nor drop
      // what is known about its being attached.
      from.reset();
      ASSERT_EQ(emulator.buffer_mappings(), kept_before + 1);
      to->bytes_mut()[0] = 1;
      // The last statement before the attachment goes, so the final detach is the request that
      // fails.
      emulator.faults().requests[request::DETACH_BUFFER] = EIO;
    }
    // Lifted before the row ends, so the cleanup below and the next row's attach and detach go
    // through.
    emulator.faults().requests.clear();
    to.reset();
    EXPECT_EQ(emulator.buffer_mappings(), kept_before + 1) << "the memory was given back while the device may reach it";
    const auto warnings = sink.with_message("host buffer kept mapped after a failed detach");
    ASSERT_EQ(warnings.size(), 1u);
    // 4096 identifies the kept memory as the range that moved; the spare's 8192 would mean the
    // wrong buffer had been followed.
    EXPECT_EQ(warnings[0].number("bytes"), 4096u);
    // The refused detach left index 4 attached with no attachment object to release it, so it is
    // cleared here before the next row uses the same index.
    ASSERT_TRUE(device->detach_all_buffers());
  }
}

// A buffer that goes, or is assigned over, while still attached leaves its memory
// mapped: the index is detached only later, by its attachment.
TEST_F(HostBufferTest, MemoryStillAttachedIsNeverUnmapped) {
  struct Ending {
    const char* name;
    void (*apply)(std::optional<HostBuffer>& attached, Emulator& emulator);
  };
  const Ending endings[] = {
      {"destroyed", [](std::optional<HostBuffer>& attached, Emulator&) { attached.reset(); }},
      {"assigned over",
       [](std::optional<HostBuffer>& attached, Emulator& emulator) {
         auto other = HostBuffer::allocate(emulator, 8192);
         // A failed ASSERT returns from this lambda alone; the loop that called it carries on with
         // its own checks.
         ASSERT_TRUE(other);
         *attached = std::move(*other);
         attached.reset();  // gives the 8192 bytes back, which were never attached
       }},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    const std::size_t kept_before = emulator.buffer_mappings();  // kept by earlier rows
    auto allocated = HostBuffer::allocate(emulator, 4096);
    ASSERT_TRUE(allocated);
    std::optional<HostBuffer> buffer(std::move(*allocated));
    {
      auto attachment = BufferAttachment::attach(*device, 4, *buffer);
      ASSERT_TRUE(attachment);
      // Here the buffer ends before its attachment, the reverse of the usual order. The attachment
      // must therefore cope with a buffer that no longer exists when it detaches.
      ending.apply(buffer, emulator);
      EXPECT_EQ(emulator.buffer_mappings(), kept_before + 1) << "attached memory was unmapped";
      EXPECT_TRUE(emulator.device().buffer_attached(4));
    }
    EXPECT_FALSE(emulator.device().buffer_attached(4)) << "the attachment left its index attached";
    // A successful detach does not lower the count, because the buffer that would have released
    // the range is already gone. The mapping stays, and the next row counts from there.
    EXPECT_EQ(emulator.buffer_mappings(), kept_before + 1);
  }
}

// A detach the driver refuses because nothing is attached under the index (the
// device let go of it behind the attachment's back) is no reason to keep the
// memory: the device cannot reach it.
TEST_F(HostBufferTest, ADetachRefusedAsNotAttachedGivesTheMemoryBack) {
  log::CapturingSink sink;
  auto allocated = HostBuffer::allocate(emulator, 4096);
  ASSERT_TRUE(allocated);
  std::optional<HostBuffer> buffer(std::move(*allocated));
  {
    auto attachment = BufferAttachment::attach(*device, 4, *buffer);
    ASSERT_TRUE(attachment);
    // Takes index 4 away while the attachment still believes it holds it, so the attachment's own
    // detach meets the NotAttached outcome.
    ASSERT_TRUE(device->detach_all_buffers());
  }
  EXPECT_FALSE(emulator.device().buffer_attached(4));
  buffer.reset();
  EXPECT_EQ(emulator.buffer_mappings(), 0u) << "memory the device cannot reach was kept for good";
  // The buffer must be treated as detached in full: its memory is returned and no warning is
  // logged.
  EXPECT_TRUE(sink.with_message("host buffer kept mapped after a failed detach").empty());
}

}  // namespace
}  // namespace zor::driver
