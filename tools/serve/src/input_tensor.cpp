/*
 * Decides from a request's declaration alone whether its tensors fit the model. One check takes
 * the number of tensors; the other takes a tensor's name, datatype and shape, and hands back the
 * parsed datatype with the element count. Both stop at the first mismatch with a BadRequest, and
 * neither keeps state.
 */
#include "input_tensor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zor::serve {

Result<> check_input_count(const Model& model, std::size_t count) {
  if (count != 1) {
    return refuse<ServeError::BadRequest>(
        fmt::format("model '{}' takes exactly one input tensor, '{}', got {}", model.name, INPUT_TENSOR, count));
  }
  return {};
}

Result<TensorLayout> check_input_tensor(const Model& model, const TensorHeader& tensor) {
  if (tensor.name != INPUT_TENSOR) {
    return refuse<ServeError::BadRequest>(fmt::format("model '{}' has one input tensor, '{}', got a tensor named '{}'",
                                                      model.name, INPUT_TENSOR, tensor.name));
  }
  const auto datatype = parse_datatype(tensor.datatype);
  if (!datatype) {
    return refuse<ServeError::BadRequest>(
        fmt::format("unknown datatype '{}' of input '{}': expected BOOL, UINT8 to UINT64, INT8 to INT64, FP16, FP32, "
                    "FP64 or BF16",
                    tensor.datatype, INPUT_TENSOR));
  }
  // BYTES has element size 0 in the datatype table, so it must be turned away before the division
  // by size below.
  if (*datatype == Datatype::Bytes) {
    return refuse<ServeError::BadRequest>(
        fmt::format("input '{}' cannot be BYTES: model '{}' takes a fixed-size datatype whose shape covers {} bytes",
                    INPUT_TENSOR, model.name, model.input_bytes));
  }
  // The element count, refused the moment it could pass what any image holds.
  std::uint64_t elements = 1;
  // The whole shape is checked for signs first, because the cast to unsigned below would turn -1
  // into 2^64 - 1.
  for (const std::int64_t dimension : tensor.shape) {
    if (dimension < 0) {
      return refuse<ServeError::BadRequest>(fmt::format("shape [{}] of input '{}' has a negative dimension",
                                                        fmt::join(tensor.shape, ", "), INPUT_TENSOR));
    }
  }
  const std::size_t size = element_size(*datatype);
  for (const std::int64_t dimension : tensor.shape) {
    const auto extent = static_cast<std::uint64_t>(dimension);
    // Dividing the limit tests the product before it can wrap: [2^40, 2^40] is refused at the
    // second dimension, since 2^40 exceeds 2^62 / 2^40 = 2^22. A zero extent skips the test, as it
    // cannot be a divisor.
    if (extent != 0 && elements > (std::uint64_t{1} << 62) / extent) {
      return refuse<ServeError::BadRequest>(
          fmt::format("shape [{}] of input '{}' is too large: model '{}' takes {} bytes", fmt::join(tensor.shape, ", "),
                      INPUT_TENSOR, model.name, model.input_bytes));
    }
    elements *= extent;
  }
  // The division again keeps the product from wrapping. FP32 [2, 3] gives 6 * 4 = 24 bytes; an
  // empty shape counts as one element.
  if (elements > (std::uint64_t{1} << 62) / size || elements * size != model.input_bytes) {
    return refuse<ServeError::BadRequest>(
        fmt::format("input '{}' of model '{}' must be {} bytes, got shape [{}] of {} ({} bytes each)", INPUT_TENSOR,
                    model.name, model.input_bytes, fmt::join(tensor.shape, ", "), tensor.datatype, size));
  }
  return TensorLayout{*datatype, static_cast<std::size_t>(elements)};
}

}  // namespace zor::serve
