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

// One file of a sample directory: its name there and its contents.
struct SampleFile {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

// Every file of the sample set as it lies in `directory` (an absolute path,
// which smoke.env names the files by), smoke.env holding the smoke tests'
// variables for the "graph" call.
std::vector<SampleFile> sample_set_files(const std::filesystem::path& directory, const SampleSet& sample);

// Writes sample_set_files into `directory` (created if missing). Throws
// std::runtime_error when a file cannot be written.
void write_sample_set(const std::filesystem::path& directory, const SampleSet& sample);

}  // namespace zor::writers
