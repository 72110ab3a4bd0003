// Transport memory set up ahead of a load: the device sees the same load as
// with memory mapped during it, the memory is all zero when it is handed over
// whatever the platform gave, and memory that no load took, or that a load
// refused, goes back to the system.

#include "zor/driver/transport_memory.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "transport_memory_state.hpp"
#include "zor/driver/loader.hpp"
#include "zor/driver/testing/applications.hpp"
#include "zor/driver/testing/forwarding_platform.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/writers/bootloader_image.hpp"

namespace zor::driver {
namespace {

using emulator::Access;
using emulator::Emulator;
using testing::application_of;
using testing::holds_image;
using testing::pattern;
using Lines = std::vector<std::string>;

// The emulator, except that the anonymous memory it maps arrives dirty: what
// a platform whose memory does not come zeroed from the system would give.
class DirtyMemoryPlatform final : public testing::ForwardingPlatform {
 public:
  explicit DirtyMemoryPlatform(Emulator& inner) : ForwardingPlatform(inner) {}

  void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) override {
    void* mapped = ForwardingPlatform::mmap(address, length, protection, flags, fd, offset);
    if (mapped != MAP_FAILED && (flags & MAP_ANONYMOUS) != 0) std::memset(mapped, 0xA5, length);
    return mapped;
  }
};

// An emulated device opened through `platform` (the emulator itself or one in front of it).
struct Bench {
  Emulator emulator;
  std::unique_ptr<Device> device;

  explicit Bench(Platform* platform = nullptr) {
    auto opened = Device::open(emulator.node_path(), platform != nullptr ? *platform : emulator);
    EXPECT_TRUE(opened) << opened.error().debug();
    if (opened) device = std::move(*opened);
    emulator.clear_log();
  }

  Loader loader() {
    auto created = Loader::create(*device, writers::write_bootloader_image(pattern(100, 99)));
    EXPECT_TRUE(created) << created.error().debug();
    return std::move(*created);
  }

  // Stores and requests in order, with the CCSR reads; polling reads left out.
  Lines protocol() const {
    Lines lines;
    for (const Access& access : emulator.log()) {
      if (access.kind == Access::Kind::Load && access.offset != 0x2000) continue;
      lines.push_back(access.describe());
    }
    return lines;
  }

  void expect_loaded_and_cleaned_up(const package::Application& application) {
    for (const package::TileImage& tile : application.tiles) {
      auto image = application.tile_image(tile.physical_tile);
      ASSERT_TRUE(image);
      EXPECT_TRUE(holds_image(emulator.device().tile_memory(tile.physical_tile), *image))
          << "tile " << tile.physical_tile;
    }
    EXPECT_TRUE(emulator.secondary_loader().executed());
    EXPECT_EQ(emulator.device().attached_indexes(), std::vector<std::uint32_t>{});
    EXPECT_EQ(emulator.buffer_mappings(), 0u);
    EXPECT_EQ(emulator.violations(), Lines{});
  }
};

TEST(TransportMemory, ALoadInPreparedMemoryIsTheSameLoadToTheDevice) {
  for (const std::size_t tiles : {std::size_t{64}, std::size_t{192}}) {
    SCOPED_TRACE(tiles);
    const auto application = application_of(tiles, [](std::uint32_t t) { return 1000 + 7919 * (t % 13); });
    Bench mapped_during_load;
    ASSERT_TRUE(mapped_during_load.loader().load(application, 0));

    Bench prepared_ahead;
    auto memory = TransportMemory::prepare(prepared_ahead.emulator);
    ASSERT_TRUE(memory) << memory.error().debug();
    EXPECT_EQ(prepared_ahead.emulator.buffer_mappings(), 1u);
    auto loaded = prepared_ahead.loader().load(application, 0, std::move(*memory));
    ASSERT_TRUE(loaded) << loaded.error().debug();

    EXPECT_EQ(prepared_ahead.protocol(), mapped_during_load.protocol());
    prepared_ahead.expect_loaded_and_cleaned_up(application);
  }
}

TEST(TransportMemory, MemoryThatArrivesDirtyIsAllZeroWhenTheLoadTakesIt) {
  // The device refuses a batch with anything but zeros after its frames. With
  // no fill thread the load fills all of it; with one, the load comes at once,
  // long before a lone fill could have reached the end.
  using Fill = TransportMemoryAccess::Fill;
  const auto application = application_of(64, [](std::uint32_t) { return 20000; });
  for (const Fill fill : {Fill::ByTheLoad, Fill::OnItsOwnThread}) {
    SCOPED_TRACE(fill == Fill::ByTheLoad ? "filled by the load" : "filled on its own thread");
    Emulator emulator;
    DirtyMemoryPlatform dirty(emulator);
    auto opened = Device::open(emulator.node_path(), dirty);
    ASSERT_TRUE(opened) << opened.error().debug();
    auto loader = Loader::create(**opened, writers::write_bootloader_image(pattern(100, 99)));
    ASSERT_TRUE(loader);

    auto memory = TransportMemoryAccess::prepare(dirty, fill);
    ASSERT_TRUE(memory) << memory.error().debug();
    auto loaded = loader->load(application, 0, std::move(*memory));
    EXPECT_TRUE(loaded) << loaded.error().debug();
    EXPECT_EQ(emulator.violations(), Lines{});
    EXPECT_EQ(emulator.buffer_mappings(), 0u);
  }
}

TEST(TransportMemory, MemoryNoLoadTookGoesBackToTheSystem) {
  Emulator emulator;
  {
    auto dropped = TransportMemory::prepare(emulator);
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(dropped->holds_memory());
    EXPECT_EQ(emulator.buffer_mappings(), 1u);
  }  // while its fill may still be running
  EXPECT_EQ(emulator.buffer_mappings(), 0u);

  auto first = TransportMemory::prepare(emulator);
  auto second = TransportMemory::prepare(emulator);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(emulator.buffer_mappings(), 2u);
  TransportMemory moved = std::move(*first);
  EXPECT_FALSE(first->holds_memory());
  EXPECT_TRUE(moved.holds_memory());
  moved = std::move(*second);  // the memory it held goes
  EXPECT_EQ(emulator.buffer_mappings(), 1u);
  EXPECT_EQ(emulator.violations(), Lines{});
}

TEST(TransportMemory, AMappingTheSystemRefusesFailsAsTheLoadsOwnWould) {
  Emulator emulator;
  emulator.faults().buffer_mmap = ENOMEM;
  auto memory = TransportMemory::prepare(emulator);
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error(), DriverError::io("allocate pinned host buffer", ENOMEM));
  EXPECT_EQ(emulator.buffer_mappings(), 0u);
}

TEST(TransportMemory, MemoryALoadCannotUseIsRefusedBeforeAnyRegisterIsWritten) {
  const auto application = application_of(64);
  Bench bench;
  Emulator elsewhere;
  struct Case {
    const char* what;
    TransportMemory memory;
    DriverError error;
  };
  auto other_platform = TransportMemory::prepare(elsewhere);
  auto taken = TransportMemory::prepare(bench.emulator);
  ASSERT_TRUE(other_platform && taken);
  TransportMemory keeper = std::move(*taken);
  Case cases[] = {
      {"prepared through another platform", std::move(*other_platform),
       DriverError::invalid("transport memory prepared through another platform than the device's")},
      {"already taken", std::move(*taken), DriverError::invalid("transport memory already taken by a load")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto loaded = bench.loader().load(application, 0, std::move(c.memory));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.error);
    EXPECT_EQ(bench.protocol(), Lines{});
  }
  // The refused memory went back through the platform it came from.
  EXPECT_EQ(elsewhere.buffer_mappings(), 0u);
  EXPECT_EQ(bench.emulator.buffer_mappings(), 1u);  // the keeper's
  EXPECT_EQ(bench.emulator.violations(), Lines{});
}

TEST(TransportMemory, ALoadThatFailsGivesThePreparedMemoryBack) {
  Bench bench;
  bench.emulator.autoloader().stall();
  auto memory = TransportMemory::prepare(bench.emulator);
  ASSERT_TRUE(memory);
  auto loaded = bench.loader().load(application_of(64), 0, std::move(*memory));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), DriverError::timeout("hardware autoloader"));
  EXPECT_EQ(bench.emulator.buffer_mappings(), 0u);
  EXPECT_EQ(bench.emulator.device().attached_indexes(), std::vector<std::uint32_t>{});
}

}  // namespace
}  // namespace zor::driver
