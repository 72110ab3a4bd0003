#pragma once
// The HTTP/JSON form of an inference request and response: the JSON document,
// optionally followed by raw tensor bytes (the binary tensor data extension,
// whose JSON length comes in the Inference-Header-Content-Length header).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "inference_request.hpp"
#include "model_table.hpp"
#include "serve_error.hpp"

namespace zor::serve {

// How deeply a request's JSON may nest: the document, its input, and the
// `data` arrays of a tensor of up to 60 dimensions.
inline constexpr std::size_t MOST_JSON_DEPTH = 64;

// Decodes the body of POST .../infer for `model`; `header_length` is the value
// of Inference-Header-Content-Length when the request has one. Raw input bytes
// are not copied: the request's input points into `body`. BadRequest for a
// malformed body, with what was expected and what came.
[[nodiscard]] Result<InferenceRequest> decode_http_request(const Model& model, std::span<const std::uint8_t> body,
                                                           std::optional<std::string_view> header_length);

// The JSON of a response to `request`, answered by `device` with `output`
// (model->output_bytes long). With binary output the JSON describes the
// output's size and the output's bytes follow it in the body.
std::string encode_http_response(const InferenceRequest& request, std::string_view device,
                                 std::span<const std::uint8_t> output);

// {"error": "..."}.
std::string encode_http_error(std::string_view message);

}  // namespace zor::serve
