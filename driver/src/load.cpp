// The load of an application: install the secondary loader, hand it every tile
// image in batches of 64 through one attached transport buffer, then the execute
// sentinel and the application's first mark. Each hand-over is a mark 1 on the
// HSP mark register that the device clears once it has taken the buffer.

#include <atomic>

#include <fmt/format.h>

#include "zor/driver/exchange_buffer.hpp"
#include "zor/driver/host_buffer.hpp"
#include "zor/driver/loader.hpp"
#include "zor/driver/registers.hpp"
#include "zor/driver/transport.hpp"
#include "zor/log/log.hpp"

namespace zor::driver {

using log::Level;

namespace {

// Waits for the device to clear the mark; any failure becomes a time-out of the load step.
Result<> wait_cleared(const Device& device, std::string_view step) {
  auto cleared = device.wait_mark(reg::kHspMark, 0, load::kMarkTimeout);
  if (!cleared) return tl::unexpected(DriverError::timeout(fmt::format("{}: {}", step, cleared.error().to_string())));
  return {};
}

Result<> check_tile_count(std::size_t tile_count) {
  if (tile_count % transport::kTilesPerBatch != 0 || tile_count - 1 > load::kMaxTiles - 1) {
    return tl::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  }
  return {};
}

// The host's writes to the transport buffer must be visible before the mark that hands it over.
void hand_over_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

}  // namespace

Result<> Loader::check(const package::Application& application) {
  if (auto valid = application.validate(); !valid) return tl::unexpected(DriverError(std::move(valid.error())));
  if (auto counted = check_tile_count(application.tiles.size()); !counted) return counted;
  for (const package::TileImage& tile : application.tiles) {
    if (auto admitted = admit_tile_source(application, tile); !admitted) {
      return tl::unexpected(std::move(admitted.error()));
    }
  }
  return {};
}

Result<> Loader::load(const package::Application& application, std::uint32_t final_mark) const {
  if (auto valid = application.validate(); !valid) return tl::unexpected(DriverError(std::move(valid.error())));
  const std::size_t tile_count = application.tiles.size();
  ZOR_EVENT(Level::Info, "zor_driver", "loading application", {"tile_count", std::uint64_t{tile_count}},
            {"final_mark", std::uint64_t{final_mark}});
  if (auto counted = check_tile_count(tile_count); !counted) return counted;

  if (auto installed = install_bootloader(tile_count); !installed) return installed;
  if (auto written = device_->write_config(load::kHostInterfaceRegister, load::kHostInterfaceValue); !written) {
    return written;
  }

  // Declared in this order so that leaving the scope undoes them in reverse:
  // registers restored, then index 0 detached, then the memory unmapped.
  auto buffer = HostBuffer::allocate(device_->platform(), transport::kBytes);
  if (!buffer) return tl::unexpected(std::move(buffer.error()));
  auto attachment = BufferAttachment::attach(*device_, transport::kBufferIndex, *buffer);
  if (!attachment) return tl::unexpected(std::move(attachment.error()));
  auto guard = ExchangeBufferGuard::engage(*device_);
  if (!guard) return tl::unexpected(std::move(guard.error()));
  if (auto restored = guard->restore_primary(); !restored) return restored;

  TransportLayout layout(buffer->bytes_mut());
  const std::size_t batches = tile_count / transport::kTilesPerBatch;
  for (std::size_t batch = 0; batch < batches; ++batch) {
    const std::size_t first_tile = batch * transport::kTilesPerBatch;
    layout.begin_batch();
    for (std::size_t entry = 0; entry < transport::kTilesPerBatch; ++entry) {
      const package::TileImage& tile = application.tiles[first_tile + entry];
      auto admitted = admit_tile_source(application, tile);
      if (!admitted) return tl::unexpected(std::move(admitted.error()));
      if (auto placed = layout.place(entry, tile.physical_tile, *admitted); !placed) return placed;
    }
    layout.finish_batch();
    hand_over_fence();
    ZOR_EVENT(Level::Debug, "zor_driver", "submitting application tile batch", {"batch", std::uint64_t{batch}},
              {"first_tile", std::uint64_t{first_tile}}, {"transport_bytes", std::uint64_t{layout.used()}});
    if (auto posted = device_->set_mark(load::kHandOverMark); !posted) return posted;
    if (auto taken = wait_cleared(*device_, fmt::format("bootloader batch {}", batch)); !taken) return taken;
  }

  layout.fill_execute_sentinel();
  hand_over_fence();
  if (auto idle = wait_cleared(*device_, "before execute sentinel"); !idle) return idle;
  if (auto posted = device_->set_mark(load::kHandOverMark); !posted) return posted;
  if (auto executed = wait_cleared(*device_, "execute sentinel"); !executed) return executed;

  const std::uint32_t start_mark = final_mark != 0 ? final_mark : static_cast<std::uint32_t>(batches);
  if (auto posted = device_->set_mark(start_mark); !posted) return posted;
  if (auto synchronised = wait_cleared(*device_, "application initial sync"); !synchronised) return synchronised;

  if (auto restored = guard->restore_all(); !restored) return restored;
  ZOR_EVENT(Level::Info, "zor_driver", "application loaded and initial synchronization completed",
            {"tile_count", std::uint64_t{tile_count}});
  return {};
}

}  // namespace zor::driver
