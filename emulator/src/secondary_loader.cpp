// The secondary loader's side of a load. In the secondary-loader stage every
// mark 1 is a hand-over of the transport buffer: a batch of framed tiles, or the
// execute sentinel. When the application starts, the next mark is its start mark.

#include "zor/emulator/secondary_loader.hpp"

#include <cstring>
#include <mutex>

#include <fmt/format.h>
// Inlined, as in the running application: the digest reads the whole buffer twice per hand-over.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "zor/base/bytes.hpp"
#include "zor/emulator/autoloader.hpp"
#include "zor/emulator/device_map.hpp"
#include "zor/program_description/program_description.hpp"

namespace zor::emulator {

namespace {

using namespace transport_format;

// The transport buffer is little-endian whatever the host is; every read lies
// inside bounds checked beforehand.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return bytes::load_le<std::uint32_t>(bytes, offset);
}

// Whether every byte of `bytes` is `value`.
bool all_bytes(std::span<const std::uint8_t> bytes, std::uint8_t value) {
  return bytes.empty() || (bytes[0] == value && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

struct Entry {
  std::uint32_t tile;
  std::size_t offset;
  std::size_t frames;
};

std::uint64_t transport_digest(std::span<const std::uint8_t> transport) {
  return XXH3_64bits(transport.data(), transport.size());
}

}  // namespace

void SecondaryLoader::step(EmulatedDevice& device) {
  const auto stage = device.stage();
  if (stage != EmulatedDevice::Stage::SecondaryLoader && stage != EmulatedDevice::Stage::ApplicationStarting) return;
  if (autoloader_.installations() != installation_) {
    // The autoloader placed the secondary loader afresh: a new load begins.
    installation_ = autoloader_.installations();
    forget_loads();
  }

  const std::uint32_t mark = device.reg(registers::HSP_MARK) & registers::HSP_MARK_MASK;
  if (state_ != State::Idle) {
    // A refused or stalled hand-over ends when the host takes its mark back.
    if (mark == 0 && state_ != State::Clearing) state_ = State::Idle;
    return;
  }
  if (mark == 0) return;
  marks_.push_back(mark);

  if (stage == EmulatedDevice::Stage::ApplicationStarting) {
    start_mark_ = mark;
    check_start_mark(device, mark);
    const std::size_t handover = handovers_++;
    if (stall_from_ && handover >= *stall_from_) {
      state_ = State::Stalled;
      return;
    }
    device.activity_began("start the application");
    clear_mark_after(device, sync_time_, EmulatedDevice::Stage::ApplicationRunning, "start the application");
    return;
  }
  if (mark != 1) {
    device.violation(fmt::format("mark {} while the secondary loader waits for a hand-over", mark));
    state_ = State::Refused;
    return;
  }
  take_handover(device);
}

void SecondaryLoader::device_reset(EmulatedDevice& /*device*/) {
  // Reset, the device holds no secondary loader until the autoloader places one again.
  forget_loads();
}

void SecondaryLoader::forget_loads() {
  state_ = State::Idle;
  handovers_ = 0;
  batches_.clear();
  loaded_tiles_.clear();
  executed_ = false;
  start_mark_.reset();
}

void SecondaryLoader::take_handover(EmulatedDevice& device) {
  const std::size_t handover = handovers_++;
  if (stall_from_ && handover >= *stall_from_) {
    state_ = State::Stalled;
    return;
  }
  std::string activity;
  auto refuse = [&](std::string what) {
    device.violation(fmt::format("hand-over {}: {}", handover, what));
    state_ = State::Refused;
    if (!activity.empty()) device.activity_ended(activity);
  };
  std::span<const std::uint8_t> transport = device.host_buffer(BUFFER_INDEX);
  if (transport.empty()) return refuse("no transport buffer attached at index 0");
  if (transport.size() != BUFFER_BYTES) {
    return refuse(fmt::format("transport buffer of {:#x} bytes, expected {:#x}", transport.size(), BUFFER_BYTES));
  }

  std::vector<std::uint8_t> in_transit;
  if (corruption_ && corruption_->handover == handover && corruption_->offset < transport.size()) {
    in_transit.assign(transport.begin(), transport.end());
    in_transit[corruption_->offset] ^= corruption_->mask;
    transport = in_transit;
  }

  const bool sentinel = u32_at(transport, 0) == 0xFFFFFFFF && u32_at(transport, 4) == 0xFFFFFFFF;
  // Hand-overs count from 0 on both sides, the execute sentinel after the batches.
  activity = sentinel ? std::string("execute sentinel") : fmt::format("batch {}", handover);
  device.activity_began(activity, fmt::format("load hand-over {}", handover));
  if (sentinel) {
    if (!answer_without_reading_ && !all_bytes(transport, 0xFF)) {
      return refuse("execute sentinel with bytes other than 0xff");
    }
    executed_ = true;
    if (!answer_without_reading_) check_tile_count(device);
    clear_mark_after(device, take_time_, EmulatedDevice::Stage::ApplicationStarting, activity,
                     owned_transport(device, handover));
    return;
  }
  if (answer_without_reading_) {
    batches_.emplace_back();
  } else if (auto malformed = take_batch(device, transport)) {
    return refuse(*malformed);
  }
  clear_mark_after(device, take_time_, std::nullopt, activity, owned_transport(device, handover));
}

std::optional<SecondaryLoader::OwnedTransport> SecondaryLoader::owned_transport(EmulatedDevice& device,
                                                                                std::size_t handover) const {
  // An instant device reads nothing, and so owns nothing it would check.
  if (answer_without_reading_) return std::nullopt;
  return OwnedTransport{handover, transport_digest(device.host_buffer(BUFFER_INDEX))};
}

void SecondaryLoader::check_tile_count(EmulatedDevice& device) const {
  const std::optional<std::uint32_t> placed = autoloader_.tile_count();
  if (placed && *placed != loaded_tiles_.size()) {
    device.violation(
        fmt::format("execute sentinel after {} tiles were loaded, but the autoloader's tile start placed "
                    "the secondary loader on {} tiles",
                    loaded_tiles_.size(), *placed));
  }
}

void SecondaryLoader::check_start_mark(EmulatedDevice& device, std::uint32_t mark) const {
  // Only an application that describes itself tells the device which start mark it waits for:
  // its start-up mark, or the batch count where it names none. The host may choose
  // another final mark for its load, which the device cannot tell from a slip: a
  // note names both, and an application that waits for the described one would
  // time the host out anyway.
  for (std::uint32_t tile : device.written_tiles()) {
    if (!starts_description(device.tile_bytes(tile, IMAGE_ADDRESS, DESCRIPTION_MAGIC_BYTES))) continue;
    const auto description =
        decode(device.tile_bytes(tile, IMAGE_ADDRESS, EmulatedDevice::TILE_MEMORY_END - IMAGE_ADDRESS));
    if (!description) continue;
    const std::uint32_t startup_mark = description->exchange.startup_mark;
    const auto expected = startup_mark != 0 ? startup_mark : static_cast<std::uint32_t>(batches_.size());
    if (mark != expected) {
      device.note(fmt::format(
          "start mark {} on HSP mark {:#x}, expected {}: {}", mark, registers::HSP_MARK, expected,
          startup_mark != 0
              ? fmt::format("the start-up mark the application on tile {} describes", tile)
              : fmt::format("the batch count, as the application on tile {} names no start-up mark", tile)));
    }
    return;
  }
}

std::optional<std::string> SecondaryLoader::take_batch(EmulatedDevice& device,
                                                       std::span<const std::uint8_t> transport) {
  const std::size_t batch = batches_.size();
  if (!all_bytes(transport.subspan(TABLE_BYTES, FIRST_FRAME - TABLE_BYTES), 0)) {
    return fmt::format("batch {}: header area beyond the table is not zero", batch);
  }
  std::vector<Entry> entries;
  std::size_t expected_offset = FIRST_FRAME;
  for (std::size_t k = 0; k < ENTRIES; ++k) {
    const std::size_t offset = u32_at(transport, 8 * k);
    const std::size_t frames = u32_at(transport, 8 * k + 4);
    if (offset != expected_offset) {
      return fmt::format("batch {} entry {}: frames at {:#x}, expected {:#x}", batch, k, offset, expected_offset);
    }
    if (frames == 0 || frames > MAX_FRAMES) return fmt::format("batch {} entry {}: {} KiB of frames", batch, k, frames);
    if (frames * FRAME_BYTES > transport.size() - offset) {
      return fmt::format("batch {} entry {}: frames beyond the transport buffer", batch, k);
    }
    const std::uint32_t tile = u32_at(transport, offset + 4);
    for (std::size_t f = 0; f < frames; ++f) {
      const auto frame = transport.subspan(offset + f * FRAME_BYTES, FRAME_BYTES);
      const std::uint32_t flags = f + 1 == frames ? LAST_FRAME : 0;
      if (u32_at(frame, 0) != f) {
        return fmt::format("batch {} entry {} frame {}: index {}", batch, k, f, u32_at(frame, 0));
      }
      if (u32_at(frame, 4) != tile) {
        return fmt::format("batch {} entry {} frame {}: tile {} in frames of tile {}", batch, k, f, u32_at(frame, 4),
                           tile);
      }
      if (u32_at(frame, 8) != flags) {
        return fmt::format("batch {} entry {} frame {}: flags {:#x}, expected {:#x}", batch, k, f, u32_at(frame, 8),
                           flags);
      }
      if (u32_at(frame, 12) != 0) return fmt::format("batch {} entry {} frame {}: header word 3 not zero", batch, k, f);
      if (!all_bytes(frame.subspan(TRAILER_OFFSET), 0xFF)) {
        return fmt::format("batch {} entry {} frame {}: trailer not 0xff", batch, k, f);
      }
    }
    if (loaded_tiles_.contains(tile)) return fmt::format("batch {} entry {}: tile {} loaded twice", batch, k, tile);
    for (const Entry& earlier : entries) {
      if (earlier.tile == tile) return fmt::format("batch {} entry {}: tile {} loaded twice", batch, k, tile);
    }
    entries.push_back({tile, offset, frames});
    expected_offset = offset + frames * FRAME_BYTES;
  }
  if (!all_bytes(transport.subspan(expected_offset), 0)) {
    return fmt::format("batch {}: bytes after the last frame are not zero", batch);
  }

  Batch taken{{}, expected_offset};
  std::vector<std::uint8_t> image;
  for (const Entry& entry : entries) {
    image.resize(entry.frames * PAYLOAD_BYTES);
    for (std::size_t f = 0; f < entry.frames; ++f) {
      std::memcpy(image.data() + f * PAYLOAD_BYTES, transport.data() + entry.offset + f * FRAME_BYTES + PAYLOAD_OFFSET,
                  PAYLOAD_BYTES);
    }
    device.write_tile(entry.tile, IMAGE_ADDRESS, image);
    loaded_tiles_.insert(entry.tile);
    taken.tiles.push_back(entry.tile);
  }
  batches_.push_back(std::move(taken));
  return std::nullopt;
}

void SecondaryLoader::clear_mark_after(EmulatedDevice& device, std::chrono::nanoseconds delay,
                                       std::optional<EmulatedDevice::Stage> next_stage, std::string activity,
                                       std::optional<OwnedTransport> owned) {
  state_ = State::Clearing;
  device.schedule(delay, [this, &device, next_stage, activity = std::move(activity), owned] {
    // The device owns the transport buffer from the host's mark until it clears it.
    if (owned) {
      const std::span<const std::uint8_t> transport = device.host_buffer(BUFFER_INDEX);
      if (transport.size() == BUFFER_BYTES && transport_digest(transport) != owned->digest) {
        device.violation(
            fmt::format("hand-over {}: host wrote the transport buffer (index {}) between its mark and "
                        "the mark's clearing",
                        owned->handover, BUFFER_INDEX));
      }
    }
    if (next_stage) device.set_stage(*next_stage);
    // At its first synchronisation point the application holds the acknowledge
    // register until the host's start-up mark. It does so before the mark clears,
    // so a host on another thread cannot see the load end and the register still 0.
    if (next_stage == EmulatedDevice::Stage::ApplicationRunning) device.set_reg(registers::HSP_ACKNOWLEDGE, 1);
    // Ended before the mark clears, so that the host, which may see the clearing at once, sees it after.
    device.activity_ended(activity);
    device.set_reg(registers::HSP_MARK, 0);
    state_ = State::Idle;
  });
}

void SecondaryLoader::set_take_time(std::chrono::nanoseconds duration) {
  std::lock_guard lock(device_.mutex());
  take_time_ = duration;
}

void SecondaryLoader::set_sync_time(std::chrono::nanoseconds duration) {
  std::lock_guard lock(device_.mutex());
  sync_time_ = duration;
}

void SecondaryLoader::stall_from(std::size_t handover) {
  std::lock_guard lock(device_.mutex());
  stall_from_ = handover;
}

void SecondaryLoader::corrupt_in_transit(std::size_t handover, std::size_t offset, std::uint8_t mask) {
  std::lock_guard lock(device_.mutex());
  corruption_ = Corruption{handover, offset, mask};
}

void SecondaryLoader::answer_without_reading(bool enabled) {
  std::lock_guard lock(device_.mutex());
  answer_without_reading_ = enabled;
}

std::vector<SecondaryLoader::Batch> SecondaryLoader::batches() const {
  std::lock_guard lock(device_.mutex());
  return batches_;
}

std::vector<std::uint32_t> SecondaryLoader::marks() const {
  std::lock_guard lock(device_.mutex());
  return marks_.to_vector();
}

void SecondaryLoader::set_record_limit(std::size_t limit) {
  std::lock_guard lock(device_.mutex());
  marks_.set_limit(limit);
}

bool SecondaryLoader::executed() const {
  std::lock_guard lock(device_.mutex());
  return executed_;
}

std::optional<std::uint32_t> SecondaryLoader::start_mark() const {
  std::lock_guard lock(device_.mutex());
  return start_mark_;
}

}  // namespace zor::emulator
