// The HTTP endpoints over fake devices: every path, the inference in both
// forms, and the answers of a request that cannot be taken.

#include "http_router.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_device.hpp"

namespace zor::serve {
namespace {

using Json = nlohmann::json;

// Puts a router over a real dispatcher that has one fake device, so the answers pass through the
// real queue and callbacks. Derived fixtures differ only in the hold flags they pass up. Tests
// steer the device through controls_, the same object the device was given.
class HttpRouterTest : public ::testing::Test {
 protected:
  // The flags go into controls_ before the device and the dispatcher are built, so a start that is
  // to be held cannot run ahead of them.
  explicit HttpRouterTest(bool hold_calls = false, bool hold_start = false) {
    controls_.hold_calls = hold_calls;
    controls_.hold_start = hold_start;
    std::vector<std::unique_ptr<ServingDevice>> devices;
    devices.push_back(std::make_unique<FakeDevice>("/dev/zor0", controls_));
    // Options{1} gives the queue a single waiting place. The full-queue test depends on it: one
    // running call and one waiting call are enough for the next to be refused.
    dispatcher_.emplace(std::move(devices), Dispatcher::Options{1});
  }
  // Releasing comes first, because a start or call still held would keep the device busy while the
  // dispatcher is torn down. The reset then ends the dispatcher while controls_ still exists.
  ~HttpRouterTest() override {
    controls_.release_all();
    dispatcher_.reset();
  }

  // Turns the router's callback into a blocking call: the promise is filled by the callback and
  // get() waits for it. A request whose call is held would block here for good, so tests that need
  // one in flight call router_.handle themselves. A header_length marks the body as JSON of that
  // length followed by raw bytes.
  HttpAnswer ask(std::string_view method, std::string_view target, std::string body = {},
                 std::optional<std::string_view> header_length = std::nullopt) {
    std::promise<HttpAnswer> answered;
    auto answer = answered.get_future();
    router_.handle({method, target, header_length, std::vector<std::uint8_t>(body.begin(), body.end())},
                   [&](HttpAnswer given) { answered.set_value(std::move(given)); });
    return answer.get();
  }

  // Declared first and so destroyed last, as the device inside the dispatcher works with it.
  FakeControls controls_;
  // One model of 4 input and 3 output bytes. The shapes [4] and [3] in the metadata and the
  // requests below follow from these two numbers.
  ModelTable models_{{{"graph", "0123456789abcdef", 4, 3}}};
  // Optional so that the constructor body can set the hold flags before filling it, and the
  // destructor can end it ahead of the other members.
  std::optional<Dispatcher> dispatcher_;
  HttpRouter router_{models_, *dispatcher_, "0.1.0"};
};

// Four UINT8 values fill the model's 4 input bytes exactly. The id is there to be found again in
// the answer.
const std::string INFER = R"({"id":"q","inputs":[{"name":"input","datatype":"UINT8","shape":[4],"data":[1,2,3,4]}]})";

TEST_F(HttpRouterTest, AnswersHealthAndMetadataAsTheProtocolWritesThem) {
  // Ready only once the device started.
  ASSERT_TRUE(dispatcher_->wait_started());
  // A null body means that only the status is compared, which differs from "", where the answer
  // must be empty.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // JSON, or "" for an empty body
  };
  // A known path with the wrong method is 405, an unknown path 404. The row with ?x=1 shows that a
  // query does not disturb the match, and /v2x that /v2 is not matched as a mere prefix.
  const std::vector<Case> cases = {
      {"GET", "/v2/health/live", 200, ""},
      {"GET", "/v2/health/ready", 200, ""},
      {"GET", "/v2/models/graph/ready", 200, ""},
      {"GET", "/v2/models/graph/versions/0123456789abcdef/ready", 200, ""},
      {"GET", "/v2", 200, R"({"name":"zor","version":"0.1.0","extensions":["binary_tensor_data"]})"},
      {"GET", "/v2/models/graph", 200,
       R"({"name":"graph","versions":["0123456789abcdef"],"platform":"zor",)"
       R"("inputs":[{"name":"input","datatype":"UINT8","shape":[4]}],)"
       R"("outputs":[{"name":"output","datatype":"UINT8","shape":[3]}]})"},
      {"GET", "/v2/models/graph/versions/0123456789abcdef?x=1", 200, nullptr},
      {"GET", "/v2/models/other", 404, R"({"error":"unknown model 'other': this server has graph"})"},
      {"GET", "/v2/models/graph/versions/2/ready", 404,
       R"({"error":"unknown version '2' of model 'graph': it has 0123456789abcdef"})"},
      {"GET", "/v2/models/graph/infer", 405, R"({"error":"/v2/models/graph/infer takes POST, not GET"})"},
      {"POST", "/v2/health/live", 405, R"({"error":"/v2/health/live takes GET, not POST"})"},
      {"GET", "/v2/health/other", 404, nullptr},
      {"GET", "/v2/models/graph/explain", 404, nullptr},
      {"GET", "/v1/models", 404, nullptr},
      {"GET", "/v2x", 404, nullptr},
  };
  for (const Case& one : cases) {
    const HttpAnswer answer = ask(one.method, one.target);
    EXPECT_EQ(answer.status, one.status) << one.target;
    // Must come before the next test, which dereferences the pointer.
    if (one.body == nullptr) continue;
    if (*one.body == '\0') {
      EXPECT_EQ(answer.body, "") << one.target;
      EXPECT_FALSE(answer.json);
    } else {
      // Both sides are parsed, so key order and spacing do not matter.
      EXPECT_EQ(Json::parse(answer.body), Json::parse(one.body)) << one.target;
    }
  }
}

// Runs the same four input bytes twice, first as JSON numbers and then as raw bytes, and expects
// the same output: 91, 88, 89 in JSON are 0x5B, 0x58, 0x59 raw.
TEST_F(HttpRouterTest, RunsAnInferenceAndAnswersInJsonOrWithRawBytes) {
  ASSERT_TRUE(dispatcher_->wait_started());
  HttpAnswer answer = ask("POST", "/v2/models/graph/infer", INFER);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Json::parse(answer.body),
            Json::parse(R"({"model_name":"graph","model_version":"0123456789abcdef","id":"q",)"
                        R"("parameters":{"zor_device":"/dev/zor0"},)"
                        R"("outputs":[{"name":"output","datatype":"UINT8","shape":[3],"data":[91,88,89]}]})"));
  // An answer that is JSON throughout has no header length; its presence is what announces raw
  // bytes.
  EXPECT_FALSE(answer.header_length);

  // binary_data_size takes the place of data in the input, and binary_data asks for the output in
  // raw form.
  const std::string json =
      R"({"inputs":[{"name":"input","datatype":"UINT8","shape":[4],"parameters":{"binary_data_size":4}}],)"
      R"("outputs":[{"name":"output","parameters":{"binary_data":true}}]})";
  // The length covers the JSON alone, so the router can tell where the 4 raw bytes begin. None of
  // those bytes is zero, as a zero would end the string literal early.
  const std::string length = std::to_string(json.size());
  answer = ask("POST", "/v2/models/graph/versions/0123456789abcdef/infer", json + "\x01\x02\x03\x04", length);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Asserted rather than expected, because the next lines dereference it to split the body.
  ASSERT_TRUE(answer.header_length);
  EXPECT_EQ(answer.body.substr(*answer.header_length), "\x5B\x58\x59");
  EXPECT_EQ(Json::parse(answer.body.substr(0, *answer.header_length))["outputs"][0]["parameters"]["binary_data_size"],
            3);
}

// Starts each test with a device whose start is held. Waiting for the start before
// controls_.release_all() would block.
class StartingHttpRouterTest : public HttpRouterTest {
 protected:
  StartingHttpRouterTest() : HttpRouterTest(false, true) {}
};

// Follows one server through starting, running and stopping. The order matters, since each phase
// is entered by a call that the test does not undo.
TEST_F(StartingHttpRouterTest, RefusesWhatItCannotTakeWithTheProtocolsStatus) {
  // The device's start is held: live, but not ready.
  EXPECT_EQ(ask("GET", "/v2/health/ready").status, 400);
  EXPECT_EQ(ask("GET", "/v2/models/graph/ready").status, 400);
  EXPECT_EQ(ask("GET", "/v2/health/live").status, 200);
  // Refused at once instead of queued until the start, and marked for a retry because the state
  // will pass.
  const HttpAnswer early = ask("POST", "/v2/models/graph/infer", INFER);
  EXPECT_EQ(early.status, 503);
  EXPECT_TRUE(early.retry_after);
  EXPECT_EQ(Json::parse(early.body)["error"], "the server is not ready: 0 of 1 devices have started");
  controls_.release_all();
  ASSERT_TRUE(dispatcher_->wait_started());
  // Truncated JSON fails the same way however often it is sent, so the answer carries no retry
  // hint.
  const HttpAnswer bad = ask("POST", "/v2/models/graph/infer", R"({"inputs":[)");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(Json::parse(bad.body)["error"].get<std::string>().starts_with("malformed JSON request")) << bad.body;
  EXPECT_FALSE(bad.retry_after);
  EXPECT_EQ(ask("POST", "/v2/models/nothing/infer", INFER).status, 404);
  // From here readiness drops and new inferences are refused, although the device itself is still
  // up.
  dispatcher_->stop_accepting();
  EXPECT_EQ(ask("GET", "/v2/health/ready").status, 400);
  const HttpAnswer stopping = ask("POST", "/v2/models/graph/infer", INFER);
  EXPECT_EQ(stopping.status, 503);
  EXPECT_EQ(Json::parse(stopping.body), Json::parse(R"({"error":"the server is shutting down"})"));
  EXPECT_TRUE(stopping.retry_after);
}

class HeldHttpRouterTest : public HttpRouterTest {
 protected:
  HeldHttpRouterTest() : HttpRouterTest(true) {}
};

// Fills the server step by step: one call held on the device, one that expires in the queue, one
// that takes its place, and one too many.
TEST_F(HeldHttpRouterTest, AnswersAFullQueueWith503AndAPassedDeadlineWith504) {
  ASSERT_TRUE(dispatcher_->wait_started());
  std::promise<HttpAnswer> first_answered;
  // Goes to the router directly, as ask would wait for an answer that comes only after the release
  // below.
  router_.handle(
      {"POST", "/v2/models/graph/infer", std::nullopt, std::vector<std::uint8_t>(INFER.begin(), INFER.end())},
      [&](HttpAnswer answer) { first_answered.set_value(std::move(answer)); });
  // Makes sure the first call has left the queue for the device. Otherwise it could still hold the
  // one waiting place, and the timed request would get 503 instead of 504.
  controls_.wait_entered(1);
  // Waits 1 ms at most, in the one place of the queue.
  const std::string timed =
      R"({"parameters":{"timeout":1000},"inputs":[{"name":"input","datatype":"UINT8","shape":[4],"data":[1,2,3,4]}]})";
  const HttpAnswer late = ask("POST", "/v2/models/graph/infer", timed);
  EXPECT_EQ(late.status, 504) << late.body;
  std::promise<HttpAnswer> queued_answered;
  // The expired request has given up its place, so this one fits. A ticket shows that it was
  // taken.
  const auto ticket = router_.handle(
      {"POST", "/v2/models/graph/infer", std::nullopt, std::vector<std::uint8_t>(INFER.begin(), INFER.end())},
      [&](HttpAnswer answer) { queued_answered.set_value(std::move(answer)); });
  ASSERT_TRUE(ticket);
  // Comes back while both earlier calls are still held, so the refusal does not wait for the
  // device.
  const HttpAnswer full = ask("POST", "/v2/models/graph/infer", INFER);
  EXPECT_EQ(full.status, 503);
  EXPECT_TRUE(full.retry_after);
  EXPECT_EQ(Json::parse(full.body)["error"], "the queue is full: 1 requests already wait for 1 busy devices");
  // Two releases, one for the running call and one for the queued call, which must both still
  // succeed.
  controls_.release(2);
  EXPECT_EQ(first_answered.get_future().get().status, 200);
  EXPECT_EQ(queued_answered.get_future().get().status, 200);
}

}  // namespace
}  // namespace zor::serve
