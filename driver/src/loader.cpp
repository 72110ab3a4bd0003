// The load of an application: install the secondary loader, hand it every tile
// image in batches of 64 through one attached transport buffer, then the execute
// sentinel and the application's first mark. Each hand-over is a mark 1 on the
// HSP mark register that the device clears once it has taken the buffer.

#include <atomic>

#include <fmt/format.h>

#include "exchange_buffer.hpp"
#include "host_buffer.hpp"
#include "transport.hpp"
#include "transport_memory_state.hpp"
#include "zor/base/try.hpp"
#include "zor/driver/loader.hpp"
#include "zor/driver/registers.hpp"
#include "zor/log/log.hpp"

namespace zor::driver {

using log::Level;

namespace {

// Waits for the device to clear the mark; any failure becomes a time-out of the load step.
Result<> wait_cleared(Device& device, std::string_view step, steps::WaitFor purpose) {
  auto cleared = device.wait_mark(reg::hsp::MARK, 0, reg::hsp::MARK_TIMEOUT, purpose);
  if (!cleared) return tl::unexpected(DriverError::timeout(fmt::format("{}: {}", step, cleared.error().to_string())));
  return {};
}

Result<> check_tile_count(std::size_t tile_count) {
  if (tile_count % transport::TILES_PER_BATCH != 0 || tile_count - 1 > load::MAX_TILES - 1) {
    return tl::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  }
  return {};
}

// The host's writes to the transport buffer must be visible before the mark that hands it over.
void hand_over_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Reports a set-up transport buffer released when it goes; declared before the
// buffer, it goes after the buffer is detached and unmapped.
class ReleaseReport {
 public:
  explicit ReleaseReport(const Device& device) : device_(&device) {}
  ~ReleaseReport() {
    if (set_up_) device_->report(steps::TransportBufferReleased{});
  }
  ReleaseReport(const ReleaseReport&) = delete;
  ReleaseReport& operator=(const ReleaseReport&) = delete;

  void set_up() {
    device_->report(steps::TransportBufferSetUp{transport::BUFFER_INDEX, transport::BYTES});
    set_up_ = true;
  }

 private:
  const Device* device_;
  bool set_up_ = false;
};

// Memory a load can hand its batches over in: still held, and mapped through
// the device's platform, which is the one to unmap it.
Result<> check_prepared(const TransportMemory& memory, const Device& device) {
  const Platform* mapped_through = TransportMemoryAccess::platform(memory);
  if (mapped_through == nullptr) {
    return tl::unexpected(DriverError::invalid("transport memory already taken by a load"));
  }
  if (mapped_through != &device.platform()) {
    return tl::unexpected(DriverError::invalid("transport memory prepared through another platform than the device's"));
  }
  return {};
}

}  // namespace

Result<> Loader::check(const package::Application& application) {
  ZOR_TRY(application.validate());
  ZOR_TRY(check_tile_count(application.tiles.size()));
  for (const package::TileImage& tile : application.tiles) {
    ZOR_TRY(admit_tile_source(application, tile));
  }
  return {};
}

Result<> Loader::load(const package::Application& application, std::uint32_t final_mark) const {
  return load_through(application, final_mark, nullptr);
}

Result<> Loader::load(const package::Application& application, std::uint32_t final_mark, TransportMemory memory) const {
  return load_through(application, final_mark, &memory);
}

Result<> Loader::load_through(const package::Application& application, std::uint32_t final_mark,
                              TransportMemory* prepared) const {
  ZOR_TRY(application.validate());
  const std::size_t tile_count = application.tiles.size();
  ZOR_EVENT(Level::Info, "zor_driver", "loading application", {"tile_count", std::uint64_t{tile_count}},
            {"final_mark", std::uint64_t{final_mark}});
  device_->report(steps::LoadBegun{tile_count, tile_count / transport::TILES_PER_BATCH, final_mark});
  ZOR_TRY(check_tile_count(tile_count));
  if (prepared != nullptr) ZOR_TRY(check_prepared(*prepared, *device_));

  ZOR_TRY(install_bootloader(tile_count));
  // The host interface opens for the buffer, so its write belongs to the set-up.
  device_->report(steps::TransportBufferSetUpBegun{transport::BUFFER_INDEX, transport::BYTES});
  ZOR_TRY(device_->write(reg::host_interface::REGISTER, reg::host_interface::ATTACH));

  // Declared in this order so that leaving the scope undoes them in reverse:
  // registers restored, then index 0 detached, then the memory unmapped.
  ReleaseReport release_report(*device_);
  // Memory prepared ahead is taken over once its fill is finished; else it is mapped now.
  auto buffer = prepared != nullptr ? TransportMemoryAccess::take(*prepared)
                                    : ZOR_TRY(HostBuffer::allocate(device_->platform(), transport::BYTES));
  auto attachment = ZOR_TRY(BufferAttachment::attach(*device_, transport::BUFFER_INDEX, buffer));
  auto guard = ZOR_TRY(ExchangeBufferGuard::engage(*device_));
  ZOR_TRY(guard.restore_primary());
  release_report.set_up();

  TransportLayout layout(buffer.bytes_mut());
  const std::size_t batches = tile_count / transport::TILES_PER_BATCH;
  for (std::size_t batch = 0; batch < batches; ++batch) {
    const std::size_t first_tile = batch * transport::TILES_PER_BATCH;
    layout.begin_batch();
    for (std::size_t entry = 0; entry < transport::TILES_PER_BATCH; ++entry) {
      const package::TileImage& tile = application.tiles[first_tile + entry];
      auto admitted = ZOR_TRY(admit_tile_source(application, tile));
      ZOR_TRY(layout.place(entry, tile.physical_tile, admitted));
    }
    layout.finish_batch();
    hand_over_fence();
    ZOR_EVENT(Level::Debug, "zor_driver", "submitting application tile batch", {"batch", std::uint64_t{batch}},
              {"first_tile", std::uint64_t{first_tile}}, {"transport_bytes", std::uint64_t{layout.used()}});
    device_->report(steps::BatchSubmitted{batch, first_tile, layout.used()});
    ZOR_TRY(device_->set_mark(reg::hsp::HAND_OVER));
    ZOR_TRY(wait_cleared(*device_, fmt::format("bootloader batch {}", batch), steps::WaitFor::BatchTaken));
    device_->report(steps::BatchTaken{batch});
  }

  layout.fill_execute_sentinel();
  hand_over_fence();
  ZOR_TRY(wait_cleared(*device_, "before execute sentinel", steps::WaitFor::ReadyForExecuteSentinel));
  ZOR_TRY(device_->set_mark(reg::hsp::HAND_OVER));
  ZOR_TRY(wait_cleared(*device_, "execute sentinel", steps::WaitFor::ExecuteSentinel));
  device_->report(steps::ExecuteSentinelTaken{});

  const std::uint32_t start_mark = final_mark != 0 ? final_mark : static_cast<std::uint32_t>(batches);
  ZOR_TRY(device_->set_mark(start_mark));
  ZOR_TRY(wait_cleared(*device_, "application initial sync", steps::WaitFor::InitialSync));
  device_->report(steps::StartMarkTaken{start_mark});

  ZOR_TRY(guard.restore_all());
  ZOR_EVENT(Level::Info, "zor_driver", "application loaded and initial synchronization completed",
            {"tile_count", std::uint64_t{tile_count}});
  device_->report(steps::LoadDone{tile_count});
  return {};
}

}  // namespace zor::driver
