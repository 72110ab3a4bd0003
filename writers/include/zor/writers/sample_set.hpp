#pragma once
// The sample set: a complete, consistent set of files for running the smoke
// tests without a real package compiler: a 64-tile package whose tile 0 carries
// a program description (so the emulated device computes its calls), a
// bootloader image, a device configuration file, and an input and the expected
// output for each of its two host calls.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zor/package/application.hpp"

namespace zor::writers {

struct SampleCall {
  std::string name;
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> expected_output;
};

struct SampleSet {
  package::Application application;
  std::vector<std::uint8_t> bootloader;     // ELF image
  std::vector<std::uint8_t> configuration;  // device configuration file
  // "graph" (its slices lie apart: the prepared path) and "stream" (its outputs
  // land on its inputs' bytes: the streaming path).
  std::vector<SampleCall> calls;
};

SampleSet make_sample_set();

// The sample set with one call instead, "call", whose `call_bytes` of input
// and of output lie on pages of their own (the prepared path) and which the
// emulated device answers with its input xor 0x5A: calls of a chosen size, for
// measuring them.
SampleSet make_call_set(std::uint64_t call_bytes);

// File names inside a sample directory.
inline constexpr const char* SAMPLE_PACKAGE = "sample.zpkg";
inline constexpr const char* SAMPLE_BOOTLOADER = "bootloader.elf";
inline constexpr const char* SAMPLE_CONFIGURATION = "device.cfg";
inline constexpr const char* SAMPLE_ENVIRONMENT = "smoke.env";
// "<call>.input" and "<call>.expected" for each call.

// Writes the sample set into `directory` (created if missing), with smoke.env
// holding the smoke tests' variables for the "graph" call. Throws
// std::runtime_error when a file cannot be written.
void write_sample_set(const std::filesystem::path& directory, const SampleSet& sample);

}  // namespace zor::writers
