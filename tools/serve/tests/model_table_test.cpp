// The models a package serves: one per host call, versioned by its build digest.

#include "model_table.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "zor/package/host_call_geometry.hpp"
#include "zor/writers/sample_set.hpp"

namespace zor::serve {
namespace {

// Checks the table against the sample package it was built from. Models keep the order of the host
// calls, which is why one index serves both lists.
TEST(ModelTable, HasAModelPerHostCallVersionedByTheBuildDigest) {
  const auto sample = writers::make_sample_set();
  const ModelTable table = ModelTable::from(sample.application);
  const package::Digest digest = sample.application.build_digest();
  // The first 8 digest bytes as two lowercase hex digits each, with no separator, make the 16
  // characters expected below.
  const std::string version = fmt::format("{:02x}", fmt::join(digest.begin(), digest.begin() + 8, ""));
  // Asserted, because the loop indexes the models by the number of calls.
  ASSERT_EQ(table.models().size(), sample.calls.size());
  for (std::size_t index = 0; index < sample.calls.size(); ++index) {
    const Model& model = table.models()[index];
    EXPECT_EQ(model.name, sample.calls[index].name);
    EXPECT_EQ(model.version, version);
    EXPECT_EQ(model.version.size(), 16U);
    EXPECT_EQ(model.input_bytes, sample.calls[index].input.size());
    EXPECT_EQ(model.output_bytes, sample.calls[index].expected_output.size());
  }
}

TEST(ModelTable, FindsByNameAndVersionAndSaysWhatItHas) {
  // Two models of different input sizes that share a version, so only the name can tell them
  // apart.
  const ModelTable table({{"graph", "0123456789abcdef", 16, 8}, {"stream", "0123456789abcdef", 4, 4}});
  auto found = table.find("stream");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->name, "stream");
  found = table.find("graph", "0123456789abcdef");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->input_bytes, 16U);

  // The message lists the served names in table order, so a caller can correct the request from
  // it.
  const auto unknown = table.find("other");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<ServeError::NotFound>());
  EXPECT_EQ(unknown.error().message(), "unknown model 'other': this server has graph, stream");
  // The name is right and the version is not: still 404, but the message names the version that
  // would match.
  const auto old = table.find("graph", "1");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().http_status(), 404);
  EXPECT_EQ(old.error().message(), "unknown version '1' of model 'graph': it has 0123456789abcdef");
  // The larger of 16 and 4.
  EXPECT_EQ(table.largest_input(), 16U);
}

// Pins the pairing of both protocols, so the same failure looks alike over HTTP and gRPC: a
// missing model, for example, is 404 in one and NOT_FOUND (5) in the other.
TEST(ServeError, MapsEachClassToItsHttpStatusAndGrpcCode) {
  const std::vector<std::tuple<ServeError, int, int>> cases = {
      {ServeError::BadRequest{"a"}, 400, 3},       {ServeError::NotFound{"b"}, 404, 5},
      {ServeError::TooLarge{"c"}, 413, 8},         {ServeError::Unavailable{"d"}, 503, 14},
      {ServeError::DeadlineExceeded{"e"}, 504, 4}, {ServeError::Internal{"f"}, 500, 13}};
  for (const auto& [error, status, code] : cases) {
    EXPECT_EQ(error.http_status(), status) << error.debug();
    EXPECT_EQ(error.grpc_code(), code) << error.debug();
  }
  // debug() gives the class name with the message quoted and its inner quotes escaped.
  EXPECT_EQ(ServeError(ServeError::NotFound{"no \"x\""}).debug(), R"(NotFound("no \"x\""))");
}

}  // namespace
}  // namespace zor::serve
