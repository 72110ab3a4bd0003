// The secondary loader: taken out of the bootloader ELF image, then pushed word
// by word through the hardware autoloader, which is started twice: once to take
// the descriptor, once to place it on every tile to be loaded.

#include <gelf.h>
#include <libelf.h>

#include <optional>

#include <fmt/format.h>

#include "zor/base/bytes.hpp"
#include "zor/base/try.hpp"
#include "zor/driver/loader.hpp"
#include "zor/driver/registers.hpp"
#include "zor/log/log.hpp"
#include "zor/package/constants.hpp"

namespace zor::driver {

using log::Level;

namespace {

DriverError elf_error() { return DriverError::elf(elf_errmsg(elf_errno())); }

// Closes the reader's handle on every way out.
struct ElfHandle {
  Elf* elf;
  ~ElfHandle() { elf_end(elf); }
};

}  // namespace

Result<Loader> Loader::create(Device& device, std::span<const std::uint8_t> elf_image) {
  if (elf_version(EV_CURRENT) == EV_NONE) return tl::unexpected(elf_error());
  // The reader may convert the image in place; it works on a private copy.
  std::vector<char> image(elf_image.begin(), elf_image.end());
  ElfHandle handle{elf_memory(image.data(), image.size())};
  if (handle.elf == nullptr) return tl::unexpected(elf_error());
  if (elf_kind(handle.elf) != ELF_K_ELF) return tl::unexpected(DriverError::elf("not an ELF image"));

  std::size_t segment_count = 0;
  if (elf_getphdrnum(handle.elf, &segment_count) != 0) return tl::unexpected(elf_error());

  std::optional<std::vector<std::uint8_t>> taken;
  for (std::size_t i = 0; i < segment_count; ++i) {
    GElf_Phdr header;
    if (gelf_getphdr(handle.elf, static_cast<int>(i), &header) == nullptr) return tl::unexpected(elf_error());
    if (header.p_type != PT_LOAD || header.p_vaddr != package::SECONDARY_LOADER_BASE || header.p_memsz == 0) continue;
    if (taken) return tl::unexpected(DriverError::invalid("multiple bootloader load segments"));
    taken.emplace();
    if (header.p_filesz == 0) continue;
    Elf_Data* bytes =
        elf_getdata_rawchunk(handle.elf, static_cast<int64_t>(header.p_offset), header.p_filesz, ELF_T_BYTE);
    if (bytes == nullptr) return tl::unexpected(elf_error());
    const auto* first = static_cast<const std::uint8_t*>(bytes->d_buf);
    taken->assign(first, first + bytes->d_size);
  }
  if (!taken) return tl::unexpected(DriverError::invalid("missing bootloader segment"));
  // A segment with memory but no file bytes carries no program; installing it
  // would describe a descriptor of -1 words to the autoloader.
  if (taken->empty()) return tl::unexpected(DriverError::invalid("empty bootloader segment"));
  if (taken->size() > bootloader::MAX_BYTES) {
    return tl::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  }
  const std::size_t padded =
      (taken->size() + bootloader::PADDING_UNIT - 1) / bootloader::PADDING_UNIT * bootloader::PADDING_UNIT;
  taken->resize(padded, 0);
  return Loader(device, std::move(*taken));
}

Result<> Loader::install_bootloader(std::size_t tile_count) const {
  const std::size_t length = bootloader_.size();
  ZOR_EVENT(Level::Debug, "zor_driver", "installing secondary bootloader", {"tile_count", std::uint64_t{tile_count}},
            {"bootloader_bytes", std::uint64_t{length}});
  device_->report(steps::SecondaryLoaderInstallBegun{tile_count, length});
  // The last tile's number fills bits 9 to 19 of the start command: 0 tiles
  // would wrap, more than 2048 would spill into the descriptor-start bit.
  if (tile_count == 0 || tile_count > load::MAX_TILES) {
    return tl::unexpected(
        DriverError::invalid(fmt::format("bootloader tile count {} is not 1 to {}", tile_count, load::MAX_TILES)));
  }
  namespace autoloader = reg::autoloader;
  ZOR_TRY(device_->write(autoloader::control::REGISTER, 0));

  const std::size_t words = length / 4;
  for (std::size_t i = 0; i < words; ++i) {
    const std::uint32_t word = bytes::load_le<std::uint32_t>(bootloader_, 4 * i);
    ZOR_TRY(device_->write(autoloader::data::REGISTER, word));
    if (i % autoloader::data::WORDS_PER_READ_BACK == autoloader::data::WORDS_PER_READ_BACK - 1) {
      ZOR_TRY(device_->read(autoloader::control::REGISTER));
    }
  }

  const auto kib = static_cast<std::uint32_t>(length >> 10);
  const auto last_word = static_cast<std::uint32_t>(words - 1);
  ZOR_TRY(device_->write(autoloader::address::REGISTER, autoloader::address::descriptor(kib)));
  ZOR_TRY(device_->write(autoloader::control::REGISTER, autoloader::control::take_descriptor(last_word)));
  ZOR_TRY(device_->wait_autoloader(autoloader::TIMEOUT));

  ZOR_TRY(device_->write(autoloader::address::REGISTER, autoloader::address::tiles(kib)));
  const auto last_tile = static_cast<std::uint32_t>(tile_count - 1);
  ZOR_TRY(device_->write(autoloader::control::REGISTER, autoloader::control::place_on_tiles(last_tile, last_word)));
  ZOR_TRY(device_->wait_autoloader(autoloader::TIMEOUT));
  device_->report(steps::SecondaryLoaderInstalled{});
  return {};
}

}  // namespace zor::driver
