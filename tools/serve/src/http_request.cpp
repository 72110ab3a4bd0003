/*
 * Turns the body of an inference request into an InferenceRequest, and an inference's output or an
 * error message into JSON text. Decoding splits the body into JSON and raw bytes, bounds the
 * nesting, parses, and then fills one request step by step. Every step returns a Result, and
 * ZOR_TRY passes the first refusal straight up to the caller. The input tensor ends up as a view,
 * either of the caller's body or of the request's own `converted` buffer, so that storage must
 * live as long as the request is used.
 */
#include "http_request.hpp"

#include <charconv>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "input_tensor.hpp"
#include "tensor_datatype.hpp"
#include "zor/base/try.hpp"

namespace zor::serve {

namespace {

using Json = nlohmann::json;

// The JSON part's length: the header's decimal value, which must not pass the
// body, or the whole body.
Result<std::size_t> json_length(std::span<const std::uint8_t> body, std::optional<std::string_view> header_length) {
  if (!header_length) return body.size();
  std::size_t length = 0;
  const char* end = header_length->data() + header_length->size();
  const auto [stop, error] = std::from_chars(header_length->data(), end, length);
  // from_chars stops at the first character that is not a digit, so the value is a whole number
  // only if it stops at the end: "12" passes, "12a" stops at the 'a' and is refused. A sign, a
  // leading space and a number too big for std::size_t are refused too.
  if (header_length->empty() || error != std::errc() || stop != end) {
    return refuse<ServeError::BadRequest>(
        fmt::format("Inference-Header-Content-Length must be a decimal byte count, got '{}'", *header_length));
  }
  // The caller cuts the body at this length, and a subspan starting past the end would be
  // undefined. A length equal to the body's is fine and leaves no raw bytes.
  if (length > body.size()) {
    return refuse<ServeError::BadRequest>(
        fmt::format("Inference-Header-Content-Length is {} bytes, but the body has only {}", length, body.size()));
  }
  return length;
}

// Refuses JSON nested deeper than MOST_JSON_DEPTH before the parser sees it.
Result<> check_depth(std::string_view text) {
  // One pass without recursion, so deep input costs no stack here. It only counts: 64 open
  // brackets pass and the 65th is refused, while whether '[' is closed by ']' is left to the
  // parser.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char next = text[at];
    if (in_string) {
      if (next == '\\') {
        // Steps over the escaped character, so that \" does not end the string, and the second
        // backslash of a pair does not escape the quote after it.
        ++at;
      } else if (next == '"') {
        in_string = false;
      }
    } else if (next == '"') {
      in_string = true;
    } else if (next == '[' || next == '{') {
      if (++depth > MOST_JSON_DEPTH) {
        return refuse<ServeError::BadRequest>(
            fmt::format("malformed JSON request: nested deeper than {} levels", MOST_JSON_DEPTH));
      }
    } else if ((next == ']' || next == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

std::string_view type_of(const Json& value) { return value.type_name(); }

// The member `key` of `object` when it is present; BadRequest when it is there
// but not of the wanted kind.
template <typename Check>
Result<const Json*> member(const Json& object, std::string_view where, const char* key, const char* wanted,
                           Check is_wanted) {
  // A missing key gives a null pointer and no error, so each caller decides whether the member is
  // required. A JSON null counts as present and is refused as the wrong kind. The pointer leads
  // into `object`, which must outlive its use.
  const auto found = object.find(key);
  if (found == object.end()) return nullptr;
  if (!is_wanted(*found)) {
    return refuse<ServeError::BadRequest>(
        fmt::format("'{}' of {} must be {}, got {}", key, where, wanted, type_of(*found)));
  }
  return &*found;
}

Result<const Json*> object_member(const Json& object, std::string_view where, const char* key) {
  return member(object, where, key, "an object", [](const Json& value) { return value.is_object(); });
}

Result<std::optional<bool>> bool_member(const Json& object, std::string_view where, const char* key) {
  const Json* found =
      ZOR_TRY(member(object, where, key, "true or false", [](const Json& v) { return v.is_boolean(); }));
  if (found == nullptr) return std::nullopt;
  return found->get<bool>();
}

Result<std::optional<std::uint64_t>> count_member(const Json& object, std::string_view where, const char* key) {
  // The sign is tested before the value is read as unsigned, where -1 would become a huge count. 5
  // passes; -1 and 5.0 are refused, the latter because it parses as a real number.
  const Json* found = ZOR_TRY(member(object, where, key, "a whole number of at least 0", [](const Json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
  }));
  if (found == nullptr) return std::nullopt;
  return found->get<std::uint64_t>();
}

// The request's `parameters`: those it reads, the rest ignored.
Result<> read_request_parameters(const Json& document, InferenceRequest& request) {
  const Json* parameters = ZOR_TRY(object_member(document, "the request", "parameters"));
  if (parameters == nullptr) return {};
  if (auto timeout = ZOR_TRY(count_member(*parameters, "the request's parameters", "timeout"))) {
    // A longer timeout is lowered to this cap, not refused. Without the cap, a count above the
    // signed maximum would turn negative in the cast.
    const auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
    request.timeout = std::chrono::microseconds(static_cast<std::int64_t>(std::min(*timeout, most)));
  }
  if (auto binary = ZOR_TRY(bool_member(*parameters, "the request's parameters", "binary_data_output"))) {
    request.binary_output = *binary;
  }
  return {};
}

// The requested outputs: only `output` exists; its `binary_data` overrides the request's default.
Result<> read_requested_outputs(const Json& document, const Model& model, InferenceRequest& request) {
  // Must run after read_request_parameters, which sets the default that is overridden here. A
  // missing or empty array leaves that default, and if several entries carry binary_data, the last
  // one wins.
  const auto outputs = document.find("outputs");
  if (outputs == document.end()) return {};
  if (!outputs->is_array()) {
    return refuse<ServeError::BadRequest>(fmt::format("'outputs' must be an array, got {}", type_of(*outputs)));
  }
  for (const Json& output : *outputs) {
    if (!output.is_object()) {
      return refuse<ServeError::BadRequest>(
          fmt::format("each requested output must be an object, got {}", type_of(output)));
    }
    const auto name = output.find("name");
    if (name == output.end() || !name->is_string() || name->get_ref<const std::string&>() != OUTPUT_TENSOR) {
      return refuse<ServeError::BadRequest>(
          fmt::format("model '{}' has one output, '{}', got a request for {}", model.name, OUTPUT_TENSOR,
                      name == output.end() ? std::string("an output without a name") : name->dump()));
    }
    const Json* parameters = ZOR_TRY(object_member(output, "the requested output", "parameters"));
    if (parameters == nullptr) continue;
    if (auto binary = ZOR_TRY(bool_member(*parameters, "the requested output's parameters", "binary_data"))) {
      request.binary_output = *binary;
    }
  }
  return {};
}

// Unlike the bool and count readers, this treats a missing key as an error. The view it returns
// points into the document's own string, so it must not outlive the document.
Result<std::string_view> string_member(const Json& object, std::string_view where, const char* key) {
  const Json* found = ZOR_TRY(member(object, where, key, "a string", [](const Json& v) { return v.is_string(); }));
  if (found == nullptr) return refuse<ServeError::BadRequest>(fmt::format("{} has no '{}'", where, key));
  return std::string_view(found->get_ref<const std::string&>());
}

Result<std::vector<std::int64_t>> read_shape(const Json& input) {
  const auto shape = input.find("shape");
  if (shape == input.end() || !shape->is_array()) {
    return refuse<ServeError::BadRequest>(
        fmt::format("input '{}' must have a 'shape', an array of whole numbers, got {}", INPUT_TENSOR,
                    shape == input.end() ? "none" : type_of(*shape)));
  }
  std::vector<std::int64_t> dimensions;
  // An unsigned value above the signed maximum would turn negative when converted:
  // 9223372036854775807 is taken, one more is refused. Negative dimensions pass through here to
  // check_input_tensor, and an empty array gives a shape without dimensions.
  for (const Json& dimension : *shape) {
    // A whole number that a signed 64-bit dimension holds (unsigned ones are whole numbers too).
    if (dimension.is_number_integer() &&
        (!dimension.is_number_unsigned() ||
         dimension.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      dimensions.push_back(dimension.get<std::int64_t>());
    } else {
      return refuse<ServeError::BadRequest>(
          fmt::format("each dimension of the shape of input '{}' must be a whole number within 64 bits, got {}",
                      INPUT_TENSOR, dimension.dump()));
    }
  }
  return dimensions;
}

// Every value of `data`, flat or nested (depth is bounded already), in order.
Result<> add_values(const Json& data, TensorBytes& bytes) {
  switch (data.type()) {
    case Json::value_t::array:
      // Nesting only sets the order: [[1,2],[3,4]] and [1,2,3,4] both add 1, 2, 3, 4. The nesting
      // is not compared with the shape; read_input compares just the total count.
      for (const Json& element : data) ZOR_TRY(add_values(element, bytes));
      return {};
    case Json::value_t::boolean: return bytes.add_bool(data.get<bool>());
    case Json::value_t::number_integer: return bytes.add_signed(data.get<std::int64_t>());
    case Json::value_t::number_unsigned: return bytes.add_unsigned(data.get<std::uint64_t>());
    case Json::value_t::number_float: return bytes.add_real(data.get<double>());
    default:
      // The count of elements already written is also the position of this one, counted from 0:
      // for [1, 2, "x"] the message names element 2.
      return refuse<ServeError::BadRequest>(
          fmt::format("tensor data must be numbers or booleans, got {} at element {}", type_of(data), bytes.written()));
  }
}

// The one input tensor, from its `data` or from the raw bytes after the JSON.
Result<> read_input(const Json& document, const Model& model, std::span<const std::uint8_t> binary,
                    InferenceRequest& request) {
  const auto inputs = document.find("inputs");
  if (inputs == document.end() || !inputs->is_array()) {
    return refuse<ServeError::BadRequest>(fmt::format("the request must have 'inputs', an array, got {}",
                                                      inputs == document.end() ? "none" : type_of(*inputs)));
  }
  // The count is checked first because front() on an empty array is undefined.
  ZOR_TRY(check_input_count(model, inputs->size()));
  const Json& input = inputs->front();
  if (!input.is_object()) {
    return refuse<ServeError::BadRequest>(fmt::format("each input must be an object, got {}", type_of(input)));
  }
  const std::string_view name = ZOR_TRY(string_member(input, "the input", "name"));
  const std::string_view datatype = ZOR_TRY(string_member(input, "the input", "datatype"));
  const std::vector<std::int64_t> shape = ZOR_TRY(read_shape(input));
  const TensorLayout layout = ZOR_TRY(check_input_tensor(model, {name, datatype, shape}));

  std::optional<std::uint64_t> binary_size;
  if (const Json* parameters = ZOR_TRY(object_member(input, "the input", "parameters")); parameters != nullptr) {
    binary_size = ZOR_TRY(count_member(*parameters, "the input's parameters", "binary_data_size"));
  }
  const auto data = input.find("data");
  if (binary_size) {
    if (data != input.end()) {
      return refuse<ServeError::BadRequest>(
          fmt::format("input '{}' has both 'data' and binary_data_size: expected one of them", INPUT_TENSOR));
    }
    // Three sizes must agree: the one declared, the bytes that really follow the JSON, and the
    // model's input. For a model with 12 input bytes, a declared 12 followed by 8 bytes is
    // refused.
    if (*binary_size != binary.size() || *binary_size != model.input_bytes) {
      return refuse<ServeError::BadRequest>(
          fmt::format("input '{}' of model '{}' must be {} bytes: binary_data_size is {}, and {} bytes follow the JSON",
                      INPUT_TENSOR, model.name, model.input_bytes, *binary_size, binary.size()));
    }
    request.input = binary;
    return {};
  }
  // Without binary_data_size, leftover bytes mean that the client's header and JSON disagree, so
  // they are refused instead of being dropped unseen.
  if (!binary.empty()) {
    return refuse<ServeError::BadRequest>(
        fmt::format("{} bytes follow the JSON, but no input has binary_data_size to claim them", binary.size()));
  }
  if (data == input.end()) {
    return refuse<ServeError::BadRequest>(
        fmt::format("input '{}' has neither 'data' nor binary_data_size: expected one of them", INPUT_TENSOR));
  }
  // The buffer gets its full size before TensorBytes is given it, and must not be resized
  // afterwards, since the request's input will view it.
  request.converted.resize(model.input_bytes);
  TensorBytes bytes(layout.datatype, request.converted);
  ZOR_TRY(add_values(*data, bytes));
  if (bytes.written() != layout.elements) {
    return refuse<ServeError::BadRequest>(fmt::format("input '{}' has shape of {} elements, but its data has {}",
                                                      INPUT_TENSOR, layout.elements, bytes.written()));
  }
  request.input = request.converted;
  return {};
}

}  // namespace

Result<InferenceRequest> decode_http_request(const Model& model, std::span<const std::uint8_t> body,
                                             std::optional<std::string_view> header_length) {
  const std::size_t length = ZOR_TRY(json_length(body, header_length));
  const std::string_view text(reinterpret_cast<const char*>(body.data()), length);
  // The depth check has to come before parsing, and it also bounds the recursion of add_values
  // later.
  ZOR_TRY(check_depth(text));
  Json document;
  try {
    // The parser reports bad text by throwing; the exception is turned into a refusal here so that
    // callers only deal with Results. A header length of 0 leaves empty text, which fails here
    // too.
    document = Json::parse(text);
  } catch (const Json::exception& error) {
    return refuse<ServeError::BadRequest>(fmt::format("malformed JSON request: {}", error.what()));
  }
  if (!document.is_object()) {
    return refuse<ServeError::BadRequest>(fmt::format("the request must be a JSON object, got {}", type_of(document)));
  }
  InferenceRequest request;
  request.model = &model;
  if (const auto id = document.find("id"); id != document.end()) {
    if (!id->is_string()) {
      return refuse<ServeError::BadRequest>(fmt::format("'id' of the request must be a string, got {}", type_of(*id)));
    }
    request.id = id->get<std::string>();
  }
  ZOR_TRY(read_request_parameters(document, request));
  ZOR_TRY(read_input(document, model, body.subspan(length), request));
  ZOR_TRY(read_requested_outputs(document, model, request));
  return request;
}

std::string encode_http_response(const InferenceRequest& request, std::string_view device,
                                 std::span<const std::uint8_t> output) {
  const Model& model = *request.model;
  Json head = {{"model_name", model.name}, {"model_version", model.version}, {"parameters", {{"zor_device", device}}}};
  if (request.id) head["id"] = *request.id;
  // By default dump throws on text that is not valid UTF-8; with `replace` it writes a substitute
  // character, so an answer can still be built.
  std::string json = head.dump(-1, ' ', false, Json::error_handler_t::replace);
  json.pop_back();  // the outputs join the object: their data is written without building it as JSON values
  // The tensor's name goes in as it is, so OUTPUT_TENSOR must need no JSON escaping. For two
  // output bytes 7 and 255 the finished tail is "shape":[2],"data":[7,255]}]} after the name and
  // datatype.
  json += fmt::format(R"(,"outputs":[{{"name":"{}","datatype":"UINT8","shape":[{}])", OUTPUT_TENSOR, output.size());
  if (request.binary_output) {
    json += fmt::format(R"(,"parameters":{{"binary_data_size":{}}}}}]}})", output.size());
    return json;
  }
  json += R"(,"data":[)";
  // A byte takes at most three digits and a comma, and the closing brackets take four characters,
  // so the loop never has to grow the string.
  json.reserve(json.size() + 4 * output.size() + 4);
  for (std::size_t index = 0; index < output.size(); ++index) {
    if (index != 0) json += ',';
    fmt::format_to(std::back_inserter(json), "{}", output[index]);
  }
  json += "]}]}";
  return json;
}

std::string encode_http_error(std::string_view message) {
  // Messages can quote what the client sent, such as a header's value, which need not be valid
  // UTF-8; replacing bad bytes keeps dump from throwing while an error is being reported.
  return Json{{"error", message}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace zor::serve
