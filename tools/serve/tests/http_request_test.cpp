// Inference requests in their HTTP/JSON form, with and without raw tensor
// bytes after the JSON, and the responses to them.

#include "http_request.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zor::serve {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Name, version, input size and output size in bytes. The accepted tensors below come to 4 bytes
// and the response's output to 3.
const Model MODEL{"graph", "0123456789abcdef", 4, 3};

// Builds a body as it arrives: the JSON text, directly followed by the raw tensor bytes, with no
// separator. Where the JSON ends is told only by the header given to decode().
Bytes body_of(const std::string& json, const Bytes& raw = {}) {
  Bytes body(json.begin(), json.end());
  body.insert(body.end(), raw.begin(), raw.end());
  return body;
}

// Without a header the whole body is read as JSON. With raw tensor bytes the decoded input points
// into `body`, so the caller must keep the body alive as long as it uses the result.
Result<InferenceRequest> decode(const Bytes& body, std::optional<std::string> header = std::nullopt) {
  return decode_http_request(MODEL, body, header ? std::optional<std::string_view>(*header) : std::nullopt);
}

// A request that must be accepted, and the exact input bytes it must turn into.
struct Good {
  const char* json;
  Bytes input;
};

TEST(HttpRequest, DecodesDataOfEveryShapeAndTypeIntoTheInputImage) {
  // Shape times element size is 4 bytes in each case: [4] of UINT8, [2] of INT16, [1] of FP32.
  // Elements are laid out little-endian, so INT16 258 = 0x0102 becomes 2, 1, and FP32 1.0 =
  // 0x3F800000 becomes 0, 0, 0x80, 0x3F. Data for shape [2,2] may be nested or flat, with the same
  // row-major result.
  const std::vector<Good> cases = {
      {R"({"inputs":[{"name":"input","datatype":"UINT8","shape":[4],"data":[1,2,3,255]}]})", {1, 2, 3, 255}},
      {R"({"inputs":[{"name":"input","datatype":"UINT8","shape":[2,2],"data":[[1,2],[3,4]]}]})", {1, 2, 3, 4}},
      {R"({"inputs":[{"name":"input","datatype":"UINT8","shape":[2,2],"data":[1,2,3,4]}]})", {1, 2, 3, 4}},
      {R"({"inputs":[{"name":"input","datatype":"INT16","shape":[2],"data":[-1,258]}]})", {0xFF, 0xFF, 2, 1}},
      {R"({"inputs":[{"name":"input","datatype":"UINT32","shape":[1],"data":[4294967295]}]})",
       {0xFF, 0xFF, 0xFF, 0xFF}},
      {R"({"inputs":[{"name":"input","datatype":"FP32","shape":[1],"data":[1.0]}]})", {0, 0, 0x80, 0x3F}},
      {R"({"inputs":[{"name":"input","datatype":"BOOL","shape":[4],"data":[true,false,false,true]}]})", {1, 0, 0, 1}},
      // Parameters it does not know are ignored, at every level.
      {R"({"id":"7","parameters":{"sequence_id":3,"priority":1},"inputs":[{"name":"input","datatype":"UINT8",)"
       R"("shape":[4],"parameters":{"x":1},"data":[9,9,9,9]}],"outputs":[{"name":"output","parameters":{"y":2}}]})",
       {9, 9, 9, 9}},
  };
  for (const Good& good : cases) {
    // The body is a temporary that is gone after this line, which is fine for values given as
    // JSON: they are converted into storage of the result's own.
    const auto decoded = decode(body_of(good.json));
    ASSERT_TRUE(decoded) << good.json << ": " << decoded.error().message();
    // Copied into a vector so that it can be compared with the expected bytes.
    EXPECT_EQ(Bytes(decoded->input.begin(), decoded->input.end()), good.input) << good.json;
    // The result refers to the very model passed in, not to a copy, so the model has to outlive
    // the request.
    EXPECT_EQ(decoded->model, &MODEL);
    // No case here asks for raw output, so this is the default, also when an output is listed with
    // unknown parameters.
    EXPECT_FALSE(decoded->binary_output);
  }
}

TEST(HttpRequest, ReadsTheIdTimeoutAndBinaryOutputChoice) {
  // The request-wide choice of raw output, with no "outputs" entry to override it.
  auto decoded = decode(body_of(R"({"id":"abc","parameters":{"timeout":2500,"binary_data_output":true},)"
                                R"("inputs":[{"name":"input","datatype":"UINT8","shape":[4],"data":[0,0,0,0]}]})"));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->id, "abc");
  // The wire value counts microseconds: 2500 is 2.5 ms.
  EXPECT_EQ(decoded->timeout, std::chrono::microseconds(2500));
  EXPECT_TRUE(decoded->binary_output);
  // The requested output's own choice wins over the request's.
  decoded = decode(body_of(R"({"parameters":{"binary_data_output":true},)"
                           R"("inputs":[{"name":"input","datatype":"UINT8","shape":[4],"data":[0,0,0,0]}],)"
                           R"("outputs":[{"name":"output","parameters":{"binary_data":false}}]})"));
  ASSERT_TRUE(decoded) << decoded.error().message();
  // Left out of the second request, id and timeout stay empty; they get no default value and do
  // not carry over from the first.
  EXPECT_FALSE(decoded->id);
  EXPECT_FALSE(decoded->timeout);
  // The request says true and its output says false, so a decoder that read only the request's
  // parameters would fail here.
  EXPECT_FALSE(decoded->binary_output);
}

TEST(HttpRequest, TakesRawBytesAfterTheJsonWithoutCopyingThem) {
  // Two FP16 elements of 2 bytes make the 4 bytes that binary_data_size claims. FP16 has no form
  // as JSON numbers, so raw bytes are the only way to send it.
  const std::string json =
      R"({"inputs":[{"name":"input","datatype":"FP16","shape":[2],"parameters":{"binary_data_size":4}}],)"
      R"("outputs":[{"name":"output","parameters":{"binary_data":true}}]})";
  // Kept in a variable, because the decoded input is a view into it.
  const Bytes body = body_of(json, {0xDE, 0xAD, 0xBE, 0xEF});
  // The header carries the length of the JSON part as decimal text, and the tensor starts right
  // after that many bytes.
  const auto decoded = decode(body, std::to_string(json.size()));
  ASSERT_TRUE(decoded) << decoded.error().message();
  // Comparing addresses, not contents, is what proves that nothing was copied.
  EXPECT_EQ(decoded->input.data(), body.data() + json.size());
  EXPECT_EQ(decoded->input.size(), 4U);
  EXPECT_TRUE(decoded->binary_output);
  // The buffer for values converted from JSON stays unused when the tensor comes raw.
  EXPECT_TRUE(decoded->converted.empty());
}

// A body that must be refused, with the part of the message that tells why.
struct Hostile {
  // Names the case in a failure's output; the decoder does not see it.
  const char* what;
  std::string json;
  // Bytes appended after the JSON; empty for a body that is JSON alone.
  Bytes raw;
  // Three states: none sends no header, "" is replaced by the true JSON length in the loop below,
  // and other text is sent as it stands, so that wrong lengths can be tried.
  std::optional<std::string> header;
  // Matched as a substring, so a case need not spell out the whole message, such as a JSON
  // parser's own wording.
  const char* error;
};

// An array inside an array, `depth` times: nested(3) is [[[1]]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// Wraps the fields of one correctly named input, so a case shows only what is wrong with it.
// `fields` is pasted after a comma and must not be empty, or the JSON would be malformed.
std::string with_input(const std::string& fields) { return R"({"inputs":[{"name":"input",)" + fields + "}]}"; }

// Two cases also fix the order of the checks: a wrong id and a wrong binary_data_output come with
// an empty "inputs", and the complaint is about the former, so those are looked at before the
// inputs are counted.
TEST(HttpRequest, RefusesEachHostileBodyWithWhatWasExpectedAndWhatCame) {
  // Promises 4 raw bytes for a tensor of 4, so the cases that share it differ only in their header
  // and in the bytes that follow.
  const std::string binary_input =
      R"({"inputs":[{"name":"input","datatype":"UINT8","shape":[4],"parameters":{"binary_data_size":4}}]})";
  // Some values sit just past a limit. In "shape overflows", 2^32 × 2^32 is 2^64, which wraps to 0
  // in 64 bits, so an unchecked product would look small. In "shape huge", 2^64 - 1 fits an
  // unsigned but not a signed 64-bit number. In "binary size wrong", the size and the bytes that
  // follow agree on 5, but the tensor needs 4. Element numbers in messages count from 0, so 300 in
  // [1,2,300,4] is element 2.
  const std::vector<Hostile> cases = {
      {"malformed", R"({"inputs":[)", {}, {}, "malformed JSON request: "},
      {"truncated", with_input(R"("datatype":"UINT8","shape":[4],"data":[1,2)"), {}, {}, "malformed JSON request"},
      {"not an object", "[1,2]", {}, {}, "the request must be a JSON object, got array"},
      {"empty", "", {}, {}, "malformed JSON request"},
      {"nested deep", R"({"id":"x","inputs":)" + nested(100000) + "}", {}, {}, "nested deeper than 64 levels"},
      {"deep data",
       with_input(R"("datatype":"UINT8","shape":[4],"data":)" + nested(70)),
       {},
       {},
       "nested deeper than 64 levels"},
      {"no inputs", R"({"id":"x"})", {}, {}, "the request must have 'inputs', an array, got none"},
      {"two inputs",
       R"({"inputs":[{"name":"input","datatype":"UINT8","shape":[4],"data":[1,2,3,4]},)"
       R"({"name":"input","datatype":"UINT8","shape":[4],"data":[1,2,3,4]}]})",
       {},
       {},
       "model 'graph' takes exactly one input tensor, 'input', got 2"},
      {"wrong name",
       R"({"inputs":[{"name":"x","datatype":"UINT8","shape":[4],"data":[1,2,3,4]}]})",
       {},
       {},
       "got a tensor named 'x'"},
      {"id not a string", R"({"id":7,"inputs":[]})", {}, {}, "'id' of the request must be a string, got number"},
      {"no datatype", with_input(R"("shape":[4],"data":[1,2,3,4])"), {}, {}, "the input has no 'datatype'"},
      {"shape not numbers",
       with_input(R"("datatype":"UINT8","shape":["4"],"data":[1,2,3,4])"),
       {},
       {},
       "must be a whole number within 64 bits, got \"4\""},
      {"shape real",
       with_input(R"("datatype":"UINT8","shape":[4.0],"data":[1,2,3,4])"),
       {},
       {},
       "must be a whole number within 64 bits, got 4.0"},
      {"shape huge",
       with_input(R"("datatype":"UINT8","shape":[18446744073709551615],"data":[])"),
       {},
       {},
       "must be a whole number within 64 bits, got 18446744073709551615"},
      {"shape negative",
       with_input(R"("datatype":"UINT8","shape":[-4],"data":[1,2,3,4])"),
       {},
       {},
       "has a negative dimension"},
      {"shape overflows",
       with_input(R"("datatype":"UINT8","shape":[4294967296,4294967296,4],"data":[])"),
       {},
       {},
       "is too large"},
      {"data short",
       with_input(R"("datatype":"UINT8","shape":[4],"data":[1,2,3])"),
       {},
       {},
       "input 'input' has shape of 4 elements, but its data has 3"},
      {"data long",
       with_input(R"("datatype":"UINT8","shape":[4],"data":[1,2,3,4,5])"),
       {},
       {},
       "expected 4 elements of tensor data, got more (element 4 is 5)"},
      {"data range",
       with_input(R"("datatype":"UINT8","shape":[4],"data":[1,2,300,4])"),
       {},
       {},
       "UINT8 value out of range at element 2: 300 is not within 0 to 255"},
      {"data type",
       with_input(R"("datatype":"UINT8","shape":[4],"data":[1,"2",3,4])"),
       {},
       {},
       "tensor data must be numbers or booleans, got string at element 1"},
      {"data fraction",
       with_input(R"("datatype":"INT8","shape":[4],"data":[1,2.5,3,4])"),
       {},
       {},
       "expected an integral INT8 value at element 1, got 2.5"},
      {"fp16 values",
       with_input(R"("datatype":"FP16","shape":[2],"data":[1,2])"),
       {},
       {},
       "FP16 tensor data must come as raw bytes"},
      {"bytes", with_input(R"("datatype":"BYTES","shape":[4],"data":["abcd"])"), {}, {}, "cannot be BYTES"},
      {"no data", with_input(R"("datatype":"UINT8","shape":[4])"), {}, {}, "has neither 'data' nor binary_data_size"},
      {"binary header past the body",
       binary_input,
       {1, 2, 3, 4},
       "1000",
       "Inference-Header-Content-Length is 1000 bytes, but the body has only"},
      {"binary header not a number",
       binary_input,
       {1, 2, 3, 4},
       "12x",
       "Inference-Header-Content-Length must be a decimal byte count, got '12x'"},
      {"binary size short", binary_input, {1, 2, 3}, "", "must be 4 bytes: binary_data_size is 4, and 3 bytes follow"},
      {"binary size wrong",
       R"({"inputs":[{"name":"input","datatype":"UINT8","shape":[4],"parameters":{"binary_data_size":5}}]})",
       {1, 2, 3, 4, 5},
       "",
       "must be 4 bytes: binary_data_size is 5, and 5 bytes follow"},
      {"binary size negative",
       R"({"inputs":[{"name":"input","datatype":"UINT8","shape":[4],"parameters":{"binary_data_size":-4}}]})",
       {1, 2, 3, 4},
       "",
       "'binary_data_size' of the input's parameters must be a whole number of at least 0, got number"},
      {"binary and data",
       R"({"inputs":[{"name":"input","datatype":"UINT8","shape":[4],"data":[1,2,3,4],)"
       R"("parameters":{"binary_data_size":4}}]})",
       {1, 2, 3, 4},
       "",
       "has both 'data' and binary_data_size"},
      {"unclaimed bytes",
       with_input(R"("datatype":"UINT8","shape":[4],"data":[1,2,3,4])"),
       {9},
       "",
       "1 bytes follow the JSON, but no input has binary_data_size to claim them"},
      {"timeout negative",
       R"({"parameters":{"timeout":-1},"inputs":[{"name":"input","datatype":"UINT8","shape":[4],"data":[1,2,3,4]}]})",
       {},
       {},
       "'timeout' of the request's parameters must be a whole number of at least 0, got number"},
      {"binary output not bool",
       R"({"parameters":{"binary_data_output":1},"inputs":[]})",
       {},
       {},
       "'binary_data_output' of the request's parameters must be true or false, got number"},
      {"output unknown",
       R"({"inputs":[{"name":"input","datatype":"UINT8","shape":[4],"data":[1,2,3,4]}],"outputs":[{"name":"out"}]})",
       {},
       {},
       "model 'graph' has one output, 'output', got a request for \"out\""},
      {"output without name",
       R"({"inputs":[{"name":"input","datatype":"UINT8","shape":[4],"data":[1,2,3,4]}],"outputs":[{}]})",
       {},
       {},
       "got a request for an output without a name"},
  };
  for (const Hostile& hostile : cases) {
    // A header of "" stands for the JSON's own length.
    std::optional<std::string> header = hostile.header;
    // The length covers the JSON without the raw bytes, so the split falls where body_of() joined
    // them. Working on a copy leaves the const case untouched.
    if (header && header->empty()) header = std::to_string(hostile.json.size());
    const auto decoded = decode(body_of(hostile.json, hostile.raw), header);
    // Stops the test at a body that was accepted, since the checks below read an error that would
    // not exist.
    ASSERT_FALSE(decoded) << hostile.what;
    // The kind matters as well as the text: these are mistakes of the client, not failures of the
    // server.
    EXPECT_TRUE(decoded.error().is<ServeError::BadRequest>()) << hostile.what;
    EXPECT_NE(decoded.error().message().find(hostile.error), std::string::npos)
        << hostile.what << ": " << decoded.error().message();
  }
}

TEST(HttpResponse, CarriesTheOutputAsDataOrAsRawBytesAndTheServingDevice) {
  // Filled in by hand, without decoding: the response draws on the model, the id and the
  // binary_output choice, so the input can stay empty.
  InferenceRequest request;
  request.model = &MODEL;
  request.id = "r1";
  // Three bytes, as MODEL's output size says, with both ends of the UINT8 range among them.
  const Bytes output = {0, 7, 255};
  // Compared as parsed JSON, so key order and spacing are free to change while a missing or
  // surplus key still fails.
  auto json = nlohmann::json::parse(encode_http_response(request, "/dev/zor1", output));
  EXPECT_EQ(json, nlohmann::json::parse(R"({"model_name":"graph","model_version":"0123456789abcdef","id":"r1",)"
                                        R"("parameters":{"zor_device":"/dev/zor1"},)"
                                        R"("outputs":[{"name":"output","datatype":"UINT8","shape":[3],)"
                                        R"("data":[0,7,255]}]})"));
  // Without an id the key is left out of the response altogether, not written as null.
  request.id.reset();
  request.binary_output = true;
  // The parser refuses anything after the document, so this also shows that the returned text is
  // the JSON part only; the 3 output bytes it announces are not in it.
  json = nlohmann::json::parse(encode_http_response(request, "/dev/zor0", output));
  EXPECT_EQ(json, nlohmann::json::parse(R"({"model_name":"graph","model_version":"0123456789abcdef",)"
                                        R"("parameters":{"zor_device":"/dev/zor0"},)"
                                        R"("outputs":[{"name":"output","datatype":"UINT8","shape":[3],)"
                                        R"("parameters":{"binary_data_size":3}}]})"));
  // An error text may hold any bytes. Quotes must be escaped, and 0xFF, which is not valid UTF-8,
  // must come out as the replacement character U+FFFD; by default the JSON library throws when it
  // serializes such a byte.
  EXPECT_EQ(nlohmann::json::parse(encode_http_error("no \"such\" model\xff")),
            nlohmann::json::parse(R"({"error":"no \"such\" model\ufffd"})"));
}

}  // namespace
}  // namespace zor::serve
