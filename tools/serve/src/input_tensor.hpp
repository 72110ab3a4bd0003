#pragma once
// The one input tensor of a request, checked against its model before any of
// its data is read: named `input`, of a fixed-size datatype, with a shape
// whose elements × element size is exactly the call's input image length.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "model_table.hpp"
#include "serve_error.hpp"
#include "tensor_datatype.hpp"

namespace zor::serve {

// What a request says of its input tensor; `shape` as sent, signed.
struct TensorHeader {
  std::string_view name;
  std::string_view datatype;
  std::span<const std::int64_t> shape;
};

// The tensor's datatype and element count once it fits `model`.
struct TensorLayout {
  Datatype datatype;
  std::size_t elements = 0;
};

// BadRequest with what was expected and what came: a wrong name, an unknown
// datatype or BYTES, a negative dimension, a shape whose element count
// overflows, a size other than the model's input image length.
[[nodiscard]] Result<TensorLayout> check_input_tensor(const Model& model, const TensorHeader& tensor);

// BadRequest unless a request has exactly one input tensor.
[[nodiscard]] Result<> check_input_count(const Model& model, std::size_t count);

}  // namespace zor::serve
