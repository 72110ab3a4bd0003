/*
 * Maps a request's method and path to an answer, and hands inferences to the dispatcher. The path
 * is cut into views of the target, matched first against the server's own endpoints and then
 * against a model's, and only then is the method checked. Everything but an accepted inference is
 * answered before `handle` returns, with no ticket. An inference keeps its buffers in one shared
 * block that the dispatcher's callback holds until the answer is sent.
 */
#include "http_router.hpp"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http_request.hpp"

namespace zor::serve {

namespace {

using Json = nlohmann::json;

HttpAnswer empty(int status) { return {status, {}, std::nullopt, false, false}; }

HttpAnswer json_answer(const Json& json) {
  return {200, json.dump(-1, ' ', false, Json::error_handler_t::replace), std::nullopt, false, true};
}

// The path's segments after "/v2", the query left out; nothing unless it starts with /v2.
std::optional<std::vector<std::string_view>> v2_segments(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (target != "/v2" && !target.starts_with("/v2/")) return std::nullopt;
  std::vector<std::string_view> segments;
  std::string_view rest = target.substr(3);
  // `rest` is either empty or starts with '/'. "/v2" gives no segments, "/v2/models/m" gives
  // "models" and "m", and a trailing slash adds an empty segment, so "/v2/" is not the same as
  // "/v2".
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the '/'
    const std::size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return segments;
}

// What /v2/models/M[/versions/V][/ACTION] names.
struct ModelPath {
  std::string_view model;
  std::optional<std::string_view> version;
  std::string_view action;  // "", "ready" or "infer"
};

std::optional<ModelPath> model_path(const std::vector<std::string_view>& segments) {
  if (segments.size() < 2 || segments[0] != "models" || segments[1].empty()) return std::nullopt;
  ModelPath path{segments[1], std::nullopt, {}};
  std::size_t next = 2;
  // Needs four segments, so "/v2/models/m/versions" falls through, takes "versions" as its action
  // and is refused below. In "/v2/models/m/versions/1/infer" the version is "1" and `next` moves
  // to 4, where "infer" is.
  if (segments.size() >= 4 && segments[2] == "versions") {
    path.version = segments[3];
    next = 4;
  }
  if (next + 1 == segments.size()) {
    path.action = segments[next];
  } else if (next != segments.size()) {
    return std::nullopt;
  }
  if (!path.action.empty() && path.action != "ready" && path.action != "infer") return std::nullopt;
  return path;
}

HttpAnswer not_found(std::string_view method, std::string_view target) {
  return HttpRouter::error(
      ServeError::NotFound{fmt::format("no such endpoint: {} {}; expected /v2, /v2/health/live, /v2/health/ready or "
                                       "/v2/models/MODEL[/versions/VERSION][/ready|/infer]",
                                       method, target)});
}

HttpAnswer wrong_method(std::string_view method, std::string_view target, std::string_view wanted) {
  HttpAnswer answer =
      HttpRouter::error(ServeError::BadRequest{fmt::format("{} takes {}, not {}", target, wanted, method)});
  // BadRequest only lends its message form; the status is replaced because a wrong method has its
  // own code, 405.
  answer.status = 405;
  return answer;
}

}  // namespace

HttpRouter::HttpRouter(const ModelTable& models, Dispatcher& dispatcher, std::string version)
    : models_(models), dispatcher_(dispatcher), version_(std::move(version)) {}

HttpAnswer HttpRouter::error(const ServeError& error) {
  return {error.http_status(), encode_http_error(error.message()), std::nullopt, error.is<ServeError::Unavailable>(),
          true};
}

HttpAnswer HttpRouter::server_metadata() const {
  return json_answer({{"name", "zor"}, {"version", version_}, {"extensions", {"binary_tensor_data"}}});
}

HttpAnswer HttpRouter::model_metadata(const Model& model) const {
  // A braced list becomes a JSON object only if every element is a pair starting with a string. So
  // {model.version} is an array of one, and the extra braces around each tensor make an array
  // holding one object.
  return json_answer(
      {{"name", model.name},
       {"versions", {model.version}},
       {"platform", MODEL_PLATFORM},
       {"inputs", {{{"name", INPUT_TENSOR}, {"datatype", "UINT8"}, {"shape", {model.input_bytes}}}}},
       {"outputs", {{{"name", OUTPUT_TENSOR}, {"datatype", "UINT8"}, {"shape", {model.output_bytes}}}}}});
}

std::optional<Ticket> HttpRouter::handle(HttpRequest request, Answer answer) {
  const auto segments = v2_segments(request.target);
  if (!segments) {
    answer(not_found(request.method, request.target));
    return std::nullopt;
  }
  const bool get = request.method == "GET" || request.method == "HEAD";
  if (segments->empty() || (segments->size() == 2 && (*segments)[0] == "health")) {
    const std::string_view what = segments->empty() ? "" : (*segments)[1];
    // "/v2/health/" also has an empty second segment and is turned away here, so an empty `what`
    // further down can only mean "/v2" itself.
    if (!segments->empty() && what != "live" && what != "ready") {
      answer(not_found(request.method, request.target));
    } else if (!get) {
      answer(wrong_method(request.method, request.target, "GET"));
    } else if (what.empty()) {
      answer(server_metadata());
    } else {
      // The condition groups as (live or ready) ? 200 : 400, so a live check succeeds without
      // asking the dispatcher.
      answer(empty(what == "live" || dispatcher_.ready() ? 200 : 400));
    }
    return std::nullopt;
  }
  const auto path = model_path(*segments);
  if (!path) {
    answer(not_found(request.method, request.target));
    return std::nullopt;
  }
  // The lookup comes before the method check, so an unknown model is reported as such whatever the
  // method.
  const auto model = models_.find(path->model, path->version);
  if (!model) {
    answer(error(model.error()));
    return std::nullopt;
  }
  if (path->action == "infer") {
    if (request.method != "POST") {
      answer(wrong_method(request.method, request.target, "POST"));
      return std::nullopt;
    }
    return infer(**model, std::move(request), std::move(answer));
  }
  if (!get) {
    answer(wrong_method(request.method, request.target, "GET"));
  } else if (path->action == "ready") {
    answer(empty(dispatcher_.ready() ? 200 : 400));
  } else {
    answer(model_metadata(**model));
  }
  return std::nullopt;
}

std::optional<Ticket> HttpRouter::infer(const Model& model, HttpRequest request, Answer answer) {
  // Everything the call reads and writes lives here until its answer is sent.
  struct Inference {
    std::vector<std::uint8_t> body;
    InferenceRequest request;
    std::vector<std::uint8_t> output;
    Answer answer;
  };
  auto inference = std::make_shared<Inference>();
  // The body moves to its lasting place before decoding, because the decoded input may point into
  // it. Decoding first would tie the input to the request argument, which ends with this call.
  inference->body = std::move(request.body);
  auto decoded = decode_http_request(model, inference->body, request.header_length);
  if (!decoded) {
    answer(error(decoded.error()));
    return std::nullopt;
  }
  inference->request = std::move(*decoded);
  // Sized before submitting, since the dispatcher is given a view of this buffer; resizing it
  // later could leave that view dangling.
  inference->output.resize(model.output_bytes);
  inference->answer = std::move(answer);
  std::optional<Clock::time_point> deadline;
  if (inference->request.timeout) deadline = Clock::now() + *inference->request.timeout;
  auto submitted = dispatcher_.submit(
      {model.name, inference->request.input, inference->output, deadline, [inference](Result<std::string_view> device) {
         if (!device) return inference->answer(error(device.error()));
         HttpAnswer answer{200, encode_http_response(inference->request, *device, inference->output), std::nullopt,
                           false, true};
         if (inference->request.binary_output) {
           // Taken before the raw bytes are appended, as it must cover the JSON alone: 200 bytes
           // of JSON and 16 of output give a header of 200 and a body of 216.
           answer.header_length = answer.body.size();
           answer.body.append(inference->output.begin(), inference->output.end());
         }
         inference->answer(std::move(answer));
       }});
  if (!submitted) {
    // `answer` was moved into the shared block, so it must be called from there. Answering exactly
    // once relies on a refused submit not running the callback as well.
    inference->answer(error(submitted.error()));
    return std::nullopt;
  }
  return *submitted;
}

}  // namespace zor::serve
