// Inference request bodies from anywhere, decoded for a model of 8 input bytes
// and answered: decoding succeeds or fails with an error, and a decoded
// request's input is exactly the model's input image. An input that starts
// with a line "L=<value>" carries that value as Inference-Header-Content-Length.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "http_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const zor::serve::Model model{"graph", "0123456789abcdef", 8, 4};
  std::span<const std::uint8_t> body(data, size);
  std::optional<std::string_view> header_length;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.starts_with("L=")) {
    const std::size_t end = text.find('\n');
    if (end != std::string_view::npos) {
      header_length = text.substr(2, end - 2);
      body = body.subspan(end + 1);
    }
  }
  auto decoded = zor::serve::decode_http_request(model, body, header_length);
  if (!decoded) {
    (void)decoded.error().http_status();
    return 0;
  }
  if (decoded->input.size() != model.input_bytes) std::abort();
  const std::vector<std::uint8_t> output(model.output_bytes, 7);
  (void)zor::serve::encode_http_response(*decoded, "/dev/zor0", output);
  return 0;
}
