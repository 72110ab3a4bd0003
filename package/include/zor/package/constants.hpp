#pragma once
// The fixed values every package states in its header. The reader refuses other
// values, validation checks tile-memory ranges against the window they define,
// and the build digest hashes these constants rather than the stored header.

#include <cstdint>
#include <string_view>

namespace zor::package {

inline constexpr std::uint32_t SCHEMA_VERSION = 2;
inline constexpr std::string_view PACKAGE_TARGET = "zorq5";
// First tile-memory address an application may occupy.
inline constexpr std::uint32_t TILE_MEMORY_BASE = 0x4c000;
// Size in bytes of the application's tile-memory window.
inline constexpr std::uint32_t TILE_MEMORY_SIZE = 0x9c000;
// First address past the window.
inline constexpr std::uint32_t TILE_MEMORY_END = TILE_MEMORY_BASE + TILE_MEMORY_SIZE;

static_assert(TILE_MEMORY_END == 0xe8000);

// Where a loadable application's tile images all begin: 16 bytes into tile
// memory, where the secondary loader puts each tile's first payload byte.
inline constexpr std::uint32_t TILE_LOAD_BASE = TILE_MEMORY_BASE + 0x10;
// Where the secondary loader itself is linked: the segment at this address of a
// bootloader image holds it.
inline constexpr std::uint32_t SECONDARY_LOADER_BASE = TILE_MEMORY_BASE;

}  // namespace zor::package
