#pragma once
// The configuration-space registers the driver uses, each described once: its
// handle (byte offset and name), its fields (place and width) and the values the
// driver gives them, with the time-outs of the waits on them. Every register
// access of the driver goes through a handle from here; traces name registers
// from ALL. The emulated device keeps an independent map written from the
// device's side, so a wrong number here cannot agree with itself.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "zor/driver/kernel_interface.hpp"

namespace zor::driver::reg {

namespace detail {
// Deliberately not constexpr: reaching it while a handle is made at compile
// time stops the build, naming the mistake.
inline void register_offset_is_not_a_word_inside_the_configuration_space() {}
}  // namespace detail

// A handle on one register: its byte offset in the configuration space and the
// name traces give it. Handles are made only at compile time and only from a
// word offset inside the space, so an access through one needs no check and no
// offset read from data can become one; nothing changes a handle's offset after.
class Register {
 public:
  consteval Register(std::uint32_t offset, std::string_view name) : offset_(offset), name_(name) {
    if (offset % 4 != 0 || offset > LAST_REGISTER_OFFSET) {
      detail::register_offset_is_not_a_word_inside_the_configuration_space();
    }
  }

  constexpr std::uint32_t offset() const { return offset_; }
  constexpr std::string_view name() const { return name_; }
  friend constexpr bool operator==(const Register&, const Register&) = default;

 private:
  std::uint32_t offset_;
  std::string_view name_;
};

// One of the two HSP synchronization control registers: the only registers a
// mark is posted to or awaited on. A plain Register does not convert to one.
class MarkRegister : public Register {
 public:
  consteval MarkRegister(std::uint32_t offset, std::string_view name) : Register(offset, name) {}
};

// WIDTH bits of a 32-bit register, from bit SHIFT up.
template <unsigned SHIFT, unsigned WIDTH>
struct Field {
  static_assert(WIDTH >= 1 && SHIFT + WIDTH <= 32, "a field lies inside its 32-bit register");
  static constexpr std::uint32_t MAX = static_cast<std::uint32_t>((std::uint64_t{1} << WIDTH) - 1);
  static constexpr std::uint32_t MASK = MAX << SHIFT;

  // `value` cut to the field's width, in the field's place.
  static constexpr std::uint32_t of(std::uint32_t value) { return (value & MAX) << SHIFT; }
  // The field's value in the register value `reg`.
  static constexpr std::uint32_t in(std::uint32_t reg) { return (reg & MASK) >> SHIFT; }
};

// Every wait on a register polls it this often against a monotonic deadline.
inline constexpr std::chrono::microseconds POLL_INTERVAL{100};

// Chip control and status register: saved before a load and restored after it.
namespace ccsr {
inline constexpr Register REGISTER{0x2000, "CCSR"};
// The two bits cleared while an application is loaded.
using LoadingBit1 = Field<1, 1>;
using LoadingBit10 = Field<10, 1>;
inline constexpr std::uint32_t CLEARED_WHILE_LOADING = LoadingBit1::MASK | LoadingBit10::MASK;
}  // namespace ccsr

// The hardware autoloader, which takes the secondary loader's words and places
// them on the tiles. It is started twice: once to take the words as a
// descriptor, once to place the descriptor on every tile to be loaded.
namespace autoloader {
inline constexpr std::chrono::seconds TIMEOUT{2};

namespace control {
inline constexpr Register REGISTER{0x2068, "autoloader control"};
// Index of the last descriptor word, in six bits.
using LastWord = Field<0, 6>;
// Written 1 to start; reads 1 for as long as the autoloader is busy.
using Busy = Field<8, 1>;
// Set in the first start: take the words as the descriptor.
using TakeDescriptor = Field<20, 1>;
// The last tile index to place the descriptor on (second start), taken as 32 bits and shifted.
using LastTile = Field<9, 23>;

// The first start: take `last_word` + 1 words as the descriptor.
constexpr std::uint32_t take_descriptor(std::uint32_t last_word) {
  return LastWord::of(last_word) | Busy::of(1) | TakeDescriptor::of(1);
}
// The second start: place the descriptor on tiles 0 to `last_tile`.
constexpr std::uint32_t place_on_tiles(std::uint32_t last_tile, std::uint32_t last_word) {
  return LastTile::of(last_tile) | Busy::of(1) | LastWord::of(last_word);
}
}  // namespace control

namespace address {
inline constexpr Register REGISTER{0x206C, "autoloader address"};
// Before the first start: the descriptor's length, in KiB from bit 10, in the descriptor area.
using DescriptorKib = Field<10, 15>;
inline constexpr std::uint32_t DESCRIPTOR_AREA = 0x2000000;
// Before the second start: the descriptor's length in KiB, in the tiles' area.
using TileKib = Field<0, 14>;
inline constexpr std::uint32_t TILE_AREA = 0x209C000;

constexpr std::uint32_t descriptor(std::uint32_t kib) { return DescriptorKib::of(kib) | DESCRIPTOR_AREA; }
constexpr std::uint32_t tiles(std::uint32_t kib) { return TileKib::of(kib) | TILE_AREA; }
}  // namespace address

namespace data {
inline constexpr Register REGISTER{0x2070, "autoloader data"};
// The control register is read back after every this many words.
inline constexpr std::size_t WORDS_PER_READ_BACK = 32;
}  // namespace data
}  // namespace autoloader

// The two HSP synchronization control registers. The host posts a mark and
// the device sets the field back to 0 once it has taken what the mark hands over.
namespace hsp {
inline constexpr MarkRegister MARK{0x302C, "HSP mark"};
inline constexpr MarkRegister ACKNOWLEDGE{0x3030, "HSP acknowledge"};
// Bits 0 to 15 carry the mark.
using Mark = Field<0, 16>;
// The mark that hands the transport buffer, or the host pages, to the device.
inline constexpr std::uint32_t HAND_OVER = 1;
// How long the host waits for the device to clear any mark.
inline constexpr std::chrono::seconds MARK_TIMEOUT{10};
// How long a session's start gives the application to take its start mark off
// the mark register before it goes on regardless (host_session_start.cpp).
inline constexpr std::chrono::milliseconds START_MARK_GRACE{5};

// Whether a recorded offset names one of the two, as a configuration image's writes do.
constexpr bool is_hsp(std::uint32_t offset) { return offset == MARK.offset() || offset == ACKNOWLEDGE.offset(); }
}  // namespace hsp

// Written before the transport buffer and before each host page is attached.
namespace host_interface {
inline constexpr Register REGISTER{0x3044, "host interface"};
inline constexpr std::uint32_t ATTACH = 0x800;
}  // namespace host_interface

// The sixteen exchange-buffer control registers: instances 0 to 7 in one block,
// 8 to 15 in another, a register every 0x400 bytes.
namespace exchange_buffer {
inline constexpr std::size_t INSTANCES = 16;
inline constexpr std::size_t INSTANCES_PER_BLOCK = 8;
inline constexpr std::uint32_t BLOCK_OFFSETS[2] = {0x5404, 0x1B804};
inline constexpr std::uint32_t STRIDE = 0x400;

// The configuration offset of one instance's register.
constexpr std::uint32_t address(std::size_t instance) {
  const std::size_t block = instance < INSTANCES_PER_BLOCK ? 0 : 1;
  return BLOCK_OFFSETS[block] + static_cast<std::uint32_t>(instance - block * INSTANCES_PER_BLOCK) * STRIDE;
}

namespace detail {
inline constexpr std::string_view NAMES[INSTANCES] = {
    "exchange buffer 0",  "exchange buffer 1",  "exchange buffer 2",  "exchange buffer 3",
    "exchange buffer 4",  "exchange buffer 5",  "exchange buffer 6",  "exchange buffer 7",
    "exchange buffer 8",  "exchange buffer 9",  "exchange buffer 10", "exchange buffer 11",
    "exchange buffer 12", "exchange buffer 13", "exchange buffer 14", "exchange buffer 15",
};

template <std::size_t... INSTANCE>
consteval std::array<Register, sizeof...(INSTANCE)> registers_of(std::index_sequence<INSTANCE...>) {
  return {Register(address(INSTANCE), NAMES[INSTANCE])...};
}
}  // namespace detail

inline constexpr std::array<Register, INSTANCES> REGISTERS =
    detail::registers_of(std::make_index_sequence<INSTANCES>{});

// The register of instance `number`, 0 to INSTANCES - 1.
constexpr const Register& instance(std::size_t number) { return REGISTERS[number]; }

using Enable = Field<1, 1>;
// One 6-bit request id, repeated in four fields.
using RequestId0 = Field<3, 6>;
using RequestId1 = Field<9, 6>;
using RequestId2 = Field<15, 6>;
using RequestId3 = Field<21, 6>;

// The control value for a request id: bit 1 set, the id (six bits) in four fields.
constexpr std::uint32_t control(std::uint32_t request_id) {
  return Enable::of(1) | RequestId0::of(request_id) | RequestId1::of(request_id) | RequestId2::of(request_id) |
         RequestId3::of(request_id);
}
// Every instance's value while an application is loaded: request id 63.
inline constexpr std::uint32_t LOADING = control(63);
// An instance's value in operation: request id 0 in the first block, 1 in the second.
constexpr std::uint32_t operational(std::size_t instance) {
  return control(static_cast<std::uint32_t>(instance / INSTANCES_PER_BLOCK));
}
}  // namespace exchange_buffer

namespace detail {
template <std::size_t... INSTANCE>
consteval auto all_registers(std::index_sequence<INSTANCE...>) {
  // A mark register is listed as the register it also is.
  return std::array{ccsr::REGISTER,
                    autoloader::control::REGISTER,
                    autoloader::address::REGISTER,
                    autoloader::data::REGISTER,
                    Register{hsp::MARK},
                    Register{hsp::ACKNOWLEDGE},
                    host_interface::REGISTER,
                    exchange_buffer::REGISTERS[INSTANCE]...};
}
}  // namespace detail

// Every register the driver uses, each once: what traces name registers from.
inline constexpr auto ALL = detail::all_registers(std::make_index_sequence<exchange_buffer::INSTANCES>{});

// The register at `offset`, or nullptr where the driver uses none.
constexpr const Register* find(std::uint32_t offset) {
  for (const Register& known : ALL) {
    if (known.offset() == offset) return &known;
  }
  return nullptr;
}

}  // namespace zor::driver::reg
