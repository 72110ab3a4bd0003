#pragma once
// InferenceRequest: a request decoded from its transport's form and checked
// against its model, ready to queue: the call's input image and what the
// response must carry.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model_table.hpp"

namespace zor::serve {

struct InferenceRequest {
  const Model* model = nullptr;
  std::optional<std::string> id;  // echoed in the response
  // The call's input image, model->input_bytes long: in the request's own
  // buffer when the tensor came as raw bytes (which must then outlive the
  // request), else in `converted`. Moving the request keeps it valid.
  std::span<const std::uint8_t> input;
  std::vector<std::uint8_t> converted;
  bool binary_output = false;  // the output goes as raw bytes after the JSON
  std::optional<std::chrono::microseconds> timeout;
};

}  // namespace zor::serve
