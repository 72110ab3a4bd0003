#pragma once
// What `zor package info` shows of an application: the same content as
// readable text or as JSON.

#include <string>

#include "zor/package/application.hpp"

namespace zor::tools {

std::string summary_text(const package::Application& application);
std::string summary_json(const package::Application& application);

// Lower-case hexadecimal of a byte string.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace zor::tools
