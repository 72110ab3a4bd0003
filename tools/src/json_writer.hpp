#pragma once
// A small streaming JSON writer for the tools' --json output: values are written
// in order, commas and quoting are taken care of.

#include <cstdint>
#include <string>
#include <string_view>

namespace zor::tools {

class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next member of the current object.
  void key(std::string_view name);
  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void value(std::uint64_t number);
  void value(bool flag);

  // The document written so far.
  const std::string& text() const { return out_; }

 private:
  void before_value();
  void write_string(std::string_view text);

  std::string out_;
  bool needs_comma_ = false;
};

}  // namespace zor::tools
