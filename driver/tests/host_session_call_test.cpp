// Host calls against the emulated running application, on both paths, with the
// outputs the application computed checked byte for byte; the phase
// hand-overs, events and failures; and that a failed call's partial output
// never becomes a later call's result.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host_session_fixture.hpp"
#include "zor/package/error.hpp"

namespace zor::driver {
namespace {

using namespace std::chrono_literals;
using log::Level;
using testing::Bytes;
using testing::call;
using testing::compute;
using testing::counting;
using testing::Lines;
using testing::one_page;
using testing::SessionTest;
using testing::slice;

// What the host returns of an output image: the bytes some output slice covers, 0 elsewhere.
Bytes covered_only(const package::HostCall& call, Bytes image) {
  std::vector<bool> covered(image.size(), false);
  for (const auto& s : call.outputs)
    std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(s.file_offset), s.size, true);
  for (std::size_t i = 0; i < image.size(); ++i) {
    if (!covered[i]) image[i] = 0;
  }
  return image;
}

class HostSessionCallTest : public SessionTest {
 protected:
  std::size_t waits() const { return events.with_message("waiting for HSP mark").size(); }
  Lines info_messages() const {
    Lines lines;
    for (const auto& event : events.events()) {
      if (event.level == Level::Info) lines.push_back(event.message);
    }
    return lines;
  }
  Bytes computed_last() { return emulator.application().calls().back().output; }
};

TEST_F(HostSessionCallTest, WorkedExampleOnThePreparedPath) {
  const auto exchange = testing::reference_call_exchange();
  HostCallRunner session = started<HostCallRunner>(exchange);
  const Bytes input = counting(8, 0x40);
  auto output = session.invoke("graph", input);
  ASSERT_TRUE(output) << output.error().debug();

  const Bytes expected = compute(exchange.calls[0], input);
  EXPECT_EQ(*output, expected);
  EXPECT_EQ(emulator.application().calls().back().input, input);
  EXPECT_EQ(computed_last(), expected);
  EXPECT_EQ(arena(session, 0, 4), (Bytes{7, 0, 0, 0}));
  EXPECT_EQ(arena(session, 16, 8), input);
  EXPECT_EQ(arena(session, 64, 4), expected);
  EXPECT_EQ(stores_to(0x3030), Lines{"store 0x3030 0x1"});

  EXPECT_EQ(info_messages(), (Lines{"invoking host exchange call", "host exchange call completed"}));
  const auto invoking = events.with_message("invoking host exchange call").at(0);
  EXPECT_EQ(invoking.text("call"), "graph");
  EXPECT_EQ(invoking.number("command"), 7u);
  EXPECT_EQ(invoking.number("phases"), 1u);
  const auto completed = events.with_message("host exchange call completed").at(0);
  EXPECT_EQ(completed.text("call"), "graph");
  EXPECT_EQ(completed.number("output_bytes"), 4u);

  // The same call again returns that call's output for the new input.
  const Bytes second = counting(8, 0x90);
  EXPECT_EQ(session.invoke("graph", second), compute(exchange.calls[0], second));
}

TEST_F(HostSessionCallTest, IntoTheCallersBufferOnBothPaths) {
  // The prepared and the streamed call each write what invoke returns, with the
  // same events, over whatever the buffer held; a buffer of the wrong length is
  // refused before anything moves.
  auto streamed = call("stream", 11, 3, {slice(0, 16, 0, 8)}, {slice(0, 16, 0, 8)});
  auto gap = call("gap", 5, 1, {slice(0, 8, 0, 4)}, {slice(0, 100, 2, 4), slice(0, 200, 9, 3)});
  const auto exchange = one_page({testing::reference_call_exchange().calls[0], streamed, gap});
  HostCallRunner session = started<HostCallRunner>(exchange);
  for (const auto& c : exchange.calls) {
    const Bytes input = counting(testing::image_end(c.inputs), 0x40);
    auto returned = session.invoke(c.name, input);
    ASSERT_TRUE(returned) << c.name << ": " << returned.error().debug();
    const auto messages = events.messages();
    events.clear();
    Bytes output(returned->size(), 0xEE);
    ASSERT_TRUE(session.invoke_into(c.name, input, output)) << c.name;
    EXPECT_EQ(output, *returned) << c.name;
    EXPECT_EQ(events.messages(), messages) << c.name;
    events.clear();
  }
  const Bytes before = arena(session, 0, 4096);
  Bytes short_output(3, 0xEE);
  EXPECT_EQ(session.invoke_into("graph", counting(8), short_output).error(),
            DriverError::invalid("graph output image is 4 bytes, not 3"));
  EXPECT_EQ(session.invoke_into("nope", counting(8), short_output).error(),
            DriverError::invalid("unknown host call nope"));
  EXPECT_EQ(arena(session, 0, 4096), before);
  EXPECT_EQ(short_output, Bytes(3, 0xEE));
}

// A streamed call zeroes the output bytes no slice covers and captures output
// batches before it has read every input batch, so an output sharing bytes
// with the input would overwrite input not yet copied. Either path refuses it
// before anything moves; input and output side by side in one buffer are fine.
TEST_F(HostSessionCallTest, InputAndOutputSharingBytesAreRefusedOnBothPaths) {
  // "stream" leaves its first two output bytes uncovered, which the streamed
  // path zeroes before phase 0.
  auto streamed = call("stream", 11, 3, {slice(0, 16, 0, 8)}, {slice(0, 16, 2, 6)});
  const auto exchange = one_page({testing::reference_call_exchange().calls[0], streamed});
  HostCallRunner session = started<HostCallRunner>(exchange);
  struct Layout {
    const char* name;
    std::ptrdiff_t output_from_input;  // where the output starts, from the input's first byte
    bool refused;
  };
  const Layout layouts[] = {
      {"the same bytes", 0, true},
      {"output starting inside the input", 3, true},
      {"output ending inside the input", -3, true},
      {"output right after the input", 8, false},
      {"output right before the input", -8, false},
  };
  for (const auto& c : exchange.calls) {
    const Bytes input = counting(8, 0x40);
    auto expected = session.invoke(c.name, input);
    ASSERT_TRUE(expected) << c.name;
    ASSERT_EQ(expected->size(), c.name == "graph" ? 4u : 8u);
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(std::string(c.name) + ", " + layout.name);
      Bytes buffer(32, 0);
      const std::ptrdiff_t input_at = 12;
      std::copy(input.begin(), input.end(), buffer.begin() + input_at);
      const std::span<const std::uint8_t> in(buffer.data() + input_at, input.size());
      const std::span<std::uint8_t> out(buffer.data() + input_at + layout.output_from_input, expected->size());
      const Bytes buffer_before = buffer;
      const Bytes arena_before = arena(session, 0, 4096);
      const std::size_t calls_before = emulator.application().calls().size();
      emulator.clear_log();

      auto called = session.invoke_into(c.name, in, out);
      if (layout.refused) {
        ASSERT_FALSE(called);
        EXPECT_EQ(called.error(), DriverError::invalid(c.name + " input and output overlap"));
        EXPECT_EQ(buffer, buffer_before);
        EXPECT_EQ(arena(session, 0, 4096), arena_before);
        EXPECT_EQ(emulator.application().calls().size(), calls_before);
        EXPECT_TRUE(emulator.log().empty());
      } else {
        ASSERT_TRUE(called) << called.error().debug();
        EXPECT_EQ(Bytes(out.begin(), out.end()), *expected);
        EXPECT_EQ(emulator.application().calls().back().input, input);
      }
    }
  }
}

TEST_F(HostSessionCallTest, TwoPhasesWaitFourTimesAndHandOverTwice) {
  const auto exchange = one_page({call("two", 9, 2, {slice(0, 8, 0, 4), slice(0, 100, 4, 4)}, {slice(0, 200, 0, 6)})});
  HostSession session = started(exchange);
  const Bytes input = counting(8);
  auto output = session.invoke("two", input);
  ASSERT_TRUE(output) << output.error().debug();
  EXPECT_EQ(*output, compute(exchange.calls[0], input));
  EXPECT_EQ(waits(), 4u);
  EXPECT_EQ(stores_to(0x3030), (Lines{"store 0x3030 0x1", "store 0x3030 0x1"}));
  EXPECT_EQ(events.messages().front(), "invoking host exchange call");
  EXPECT_EQ(events.with_message("invoking host exchange call").at(0).number("phases"), 2u);
  EXPECT_EQ(events.messages().back(), "host exchange call completed");
  EXPECT_EQ(emulator.application().calls().back().phases_run, 2u);
}

TEST_F(HostSessionCallTest, ZeroPhasesTouchNoRegisterAndReturnThePoison) {
  const auto exchange = one_page({call("none", 3, 0, {slice(0, 8, 0, 2)}, {slice(0, 100, 0, 4), slice(0, 200, 8, 4)})});
  HostSession session = started(exchange);
  auto output = session.invoke("none", Bytes{1, 2});
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, (Bytes{0xA5, 0xA5, 0xA5, 0xA5, 0, 0, 0, 0, 0xA5, 0xA5, 0xA5, 0xA5}));
  EXPECT_EQ(accesses(), Lines{});
}

TEST_F(HostSessionCallTest, BytesTheApplicationDoesNotWriteComeBackPoisoned) {
  const auto exchange = testing::reference_call_exchange();
  HostSession session = started(exchange);
  emulator.application().set_program(nullptr);
  EXPECT_EQ(session.invoke("graph", counting(8)), Bytes(4, 0xA5));
}

// The previous call leaves its outputs in the pages; a call whose application
// writes nothing must still give back the poison, whichever way it is invoked,
// never the previous call's bytes.
TEST_F(HostSessionCallTest, EveryEntryPointPoisonsTheOutputsBeforeTheFirstHandOver) {
  const auto exchange = testing::reference_call_exchange();
  struct Row {
    std::string name;
    std::function<Bytes(HostSession&)> invoke;
  };
  const std::vector<Row> rows = {
      {"invoke", [](HostSession& session) { return session.invoke("graph", counting(8)).value_or(Bytes{}); }},
      {"invoke_into",
       [](HostSession& session) {
         Bytes output(4, 0xEE);
         EXPECT_TRUE(session.invoke_into("graph", counting(8), output));
         return output;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    emulator::Emulator fresh;
    auto opened = Device::open(fresh.node_path(), fresh).value_or(nullptr);
    ASSERT_TRUE(opened);
    fresh.application().configure(exchange);
    fresh.application().set_function(compute);
    fresh.device().set_stage(emulator::EmulatedDevice::Stage::ApplicationRunning);
    auto session = HostSession::create(*opened, exchange);
    ASSERT_TRUE(session && session->start());
    const Bytes input = counting(8);
    ASSERT_EQ(session->invoke("graph", input), compute(exchange.calls[0], input));
    fresh.application().set_program(nullptr);
    EXPECT_EQ(row.invoke(*session), Bytes(4, 0xA5));
    EXPECT_EQ(fresh.violations(), Lines{});
  }
}

TEST_F(HostSessionCallTest, RefusesBeforeTouchingAnything) {
  const auto exchange = testing::reference_call_exchange();
  run_application(exchange);
  HostCallRunner unstarted = create<HostCallRunner>(exchange);
  // The attachment is checked before the name.
  EXPECT_EQ(unstarted.invoke("nope", {}).error(), DriverError::invalid("host session not attached"));
  EXPECT_EQ(unstarted.invoke_streaming_deferred("graph", counting(8)).error(),
            DriverError::invalid("host session not attached"));

  HostCallRunner session = started<HostCallRunner>(exchange);
  const Bytes before = arena(session, 0, 4096);
  EXPECT_EQ(session.invoke("nope", counting(8)).error(), DriverError::invalid("unknown host call nope"));
  EXPECT_EQ(session.invoke("graph", counting(7)).error(), DriverError::invalid("graph expects 8 bytes"));
  EXPECT_EQ(arena(session, 0, 4096), before);
  EXPECT_EQ(accesses(), Lines{});
}

// The prepared path refuses an output image it could never build before the
// device runs the call, as the streaming path does.
TEST_F(HostSessionCallTest, AnOutputImageThatCannotBeBuiltIsRefusedBeforeTheCallRuns) {
  const auto exchange = one_page(
      {call("graph", 7, 2, {slice(0, 16, 0, 8)}, {slice(0, 64, 0, 4), slice(0, 68, 0xFFFFFFFFFFFFFFFEull, 4)})});
  HostSession session = started(exchange);
  emulator.clear_log();
  auto output = session.invoke("graph", counting(8));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), DriverError::invalid("output slice end out of range"));
  EXPECT_EQ(accesses(), Lines{}) << "the device ran a call whose output was lost";
}

TEST_F(HostSessionCallTest, StreamedCallsReturnWhatTheApplicationComputed) {
  // Four 8-byte inputs in two batches; three outputs in two batches, the first
  // and the last on the same bytes, all of them over the inputs.
  auto batched = [](std::uint32_t phases) {
    auto c =
        call("stream", 11, phases, {slice(0, 16, 0, 8), slice(0, 24, 8, 8), slice(0, 32, 16, 8), slice(0, 40, 24, 8)},
             {slice(0, 16, 0, 8), slice(0, 24, 8, 8), slice(0, 16, 16, 8)});
    c.input_batch_ends = {2, 4};
    c.output_batch_ends = {1, 3};
    return c;
  };
  auto single = [](std::uint32_t phases) {
    return call("stream", 11, phases, {slice(0, 16, 0, 8)}, {slice(0, 16, 0, 8)});
  };
  struct Row {
    std::string name;
    package::HostCall call;
    std::size_t captured_in_loop;
  };
  const std::vector<Row> rows = {
      {"one batch each, captured in phase 4", single(5), 1},
      {"one batch each, left to collect", single(3), 0},
      {"two and two batches, nine phases", batched(9), 3},
      {"two and two batches, seven phases", batched(7), 1},
      {"phases past the last batch move nothing", batched(13), 3},
      {"three one-slice input batches",
       call("stream", 11, 7, {slice(0, 16, 0, 4), slice(0, 20, 4, 4), slice(0, 24, 8, 4)}, {slice(0, 16, 0, 12)}), 0},
      {"no inputs, overlapping outputs", call("stream", 11, 3, {}, {slice(0, 16, 0, 4), slice(0, 18, 4, 4)}), 1},
      // Staged together, the second input would overwrite the first before the
      // application read it in phase 0.
      {"two inputs on the same page bytes, each in its own phase",
       call("stream", 11, 7, {slice(0, 16, 0, 8), slice(0, 16, 8, 8)}, {slice(0, 32, 0, 8)}), 1},
      {"a gap in the output image",
       call("stream", 11, 5, {slice(0, 16, 0, 8)}, {slice(0, 16, 0, 4), slice(0, 20, 8, 4)}), 1},
      {"outputs out of image order",
       call("stream", 11, 3, {slice(0, 16, 0, 8)}, {slice(0, 16, 6, 4), slice(0, 20, 0, 3)}), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    emulator::Emulator fresh;
    auto opened = Device::open(fresh.node_path(), fresh).value_or(nullptr);
    ASSERT_TRUE(opened);
    const auto exchange = one_page({row.call});
    fresh.application().configure(exchange);
    fresh.application().set_function(compute);
    fresh.device().set_stage(emulator::EmulatedDevice::Stage::ApplicationRunning);
    auto session = HostCallRunner::create(*opened, exchange);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->start());
    events.clear();

    const Bytes input = counting(testing::image_end(row.call.inputs), 0x21);
    auto streamed = session->invoke_streaming_deferred("stream", input);
    ASSERT_TRUE(streamed) << streamed.error().debug();
    EXPECT_EQ(*streamed, row.call);
    ASSERT_TRUE(session->streamed_output());
    EXPECT_EQ(session->streamed_output()->captured, row.captured_in_loop);
    auto output = session->collect(*streamed);
    ASSERT_TRUE(output) << output.error().debug();
    EXPECT_FALSE(session->streamed_output());

    const Bytes computed = compute(row.call, input);
    const Bytes expected = covered_only(row.call, computed);
    EXPECT_EQ(*output, expected);
    ASSERT_EQ(fresh.application().calls().size(), 1u);
    EXPECT_EQ(fresh.application().calls()[0].input, input);
    EXPECT_EQ(fresh.application().calls()[0].output, computed);
    EXPECT_EQ(fresh.application().calls()[0].phases_run, row.call.phases);
    EXPECT_EQ(fresh.violations(), Lines{});
    EXPECT_EQ(events.messages().front(), "invoking streaming host exchange call");
    EXPECT_TRUE(events.with_message("host exchange call completed").empty());
    EXPECT_TRUE(events.with_message("invoking host exchange call").empty());

    // Straight into the caller's buffer: the same bytes over whatever it held,
    // the same events, and no streamed output left behind.
    const auto messages = events.messages();
    events.clear();
    Bytes into(expected.size(), 0xEE);
    auto called = session->invoke_into("stream", input, into);
    ASSERT_TRUE(called) << called.error().debug();
    EXPECT_EQ(into, expected);
    EXPECT_FALSE(session->streamed_output());
    EXPECT_EQ(events.messages(), messages);
    ASSERT_EQ(fresh.application().calls().size(), 2u);
    EXPECT_EQ(fresh.application().calls()[1].input, input);
    EXPECT_EQ(fresh.violations(), Lines{});
  }
}

TEST_F(HostSessionCallTest, InvokeStreamsCallsWhoseSlicesShareBytesAndDoesNotPoisonThem) {
  const auto exchange = one_page({call("inplace", 4, 3, {slice(0, 32, 0, 8)}, {slice(0, 32, 0, 8)})});
  HostCallRunner session = started<HostCallRunner>(exchange);
  // An application that writes nothing leaves the input where the output is read.
  emulator.application().set_program(nullptr);
  const Bytes input = counting(8);
  EXPECT_EQ(session.invoke("inplace", input), input);
  EXPECT_EQ(info_messages(), Lines{"invoking streaming host exchange call"});
  const auto invoking = events.with_message("invoking streaming host exchange call").at(0);
  EXPECT_EQ(invoking.text("call"), "inplace");
  EXPECT_EQ(invoking.number("command"), 4u);
  EXPECT_EQ(invoking.number("phases"), 3u);
  EXPECT_EQ(arena(session, 0, 4), (Bytes{4, 0, 0, 0}));
}

// Output bytes the application does not write come back as the pages held
// them on the streaming path, whether captured in the phase loop, left to
// collect, or read with no phase at all: a poisoned byte there would be
// returned as if the device had written it.
TEST_F(HostSessionCallTest, StreamedOutputsAreNeverPoisoned) {
  // Two inputs on the same bytes make each call streamed; its output lies apart from them.
  auto streamed = [](std::string name, std::uint32_t command, std::uint32_t phases) {
    return call(std::move(name), command, phases, {slice(0, 16, 0, 8), slice(0, 16, 8, 8)}, {slice(0, 64, 0, 8)});
  };
  // A call without phases stages its input at once: known bytes where the streamed outputs are read.
  const auto fill = call("fill", 2, 0, {slice(0, 64, 0, 8)}, {});
  HostCallRunner session =
      started<HostCallRunner>(one_page({fill, streamed("no phase", 10, 0), streamed("left to collect", 11, 3),
                                        streamed("captured in the loop", 12, 7)}));
  emulator.application().set_program(nullptr);
  const Bytes kept = counting(8, 0x40);
  for (const char* name : {"no phase", "left to collect", "captured in the loop"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(session.invoke("fill", kept), Bytes{});
    EXPECT_EQ(session.invoke(name, counting(16)), kept);
    EXPECT_EQ(arena(session, 64, 8), kept);
  }
}

// The first wait of a phase only finds the pages idle; its failure is the
// wait's own error, not a phase error, and nothing is handed to the device.
TEST_F(HostSessionCallTest, AFailingFirstWaitOfAPhaseReturnsItsOwnError) {
  const auto prepared = call("prepared", 7, 3, {slice(0, 16, 0, 8)}, {slice(0, 64, 0, 4)});
  const auto streamed = call("streamed", 8, 3, {slice(0, 16, 0, 8)}, {slice(0, 16, 0, 8)});
  HostSession session = started(one_page({prepared, streamed}));
  for (const char* name : {"prepared", "streamed"}) {
    SCOPED_TRACE(name);
    emulator.clear_log();
    // From the call's first register read on, the device reads as all ones.
    emulator.faults().reads_fail_from = emulator.calls(emulator::Call::RegisterRead);
    auto output = session.invoke(name, counting(8));
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), DriverError::timeout("HSP register 0x3030: expected 0, observed 65535"));
    EXPECT_EQ(stores_to(0x3030), Lines{});
    EXPECT_TRUE(session.attached());
    emulator.faults().reads_fail_from.reset();
  }
  EXPECT_EQ(emulator.application().phases(), 0u);
}

TEST_F(HostSessionCallTest, APhaseThatNeverEndsTimesOutWithTheCallAndPhase) {
  struct Row {
    std::string name;
    package::HostCall call;
    std::size_t stalled_phase;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"prepared", call("graph", 7, 3, {slice(0, 16, 0, 8)}, {slice(0, 64, 0, 4)}), 0,
       "host call graph phase 0/3: device timeout: HSP register 0x3030: expected 0, observed 1"},
      {"streamed", call("graph", 7, 9, {slice(0, 16, 0, 8)}, {slice(0, 16, 0, 8)}), 4,
       "host call graph phase 4/9: device timeout: HSP register 0x3030: expected 0, observed 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    emulator::Emulator fresh;
    auto opened = Device::open(fresh.node_path(), fresh).value_or(nullptr);
    ASSERT_TRUE(opened);
    const auto exchange = one_page({row.call});
    fresh.application().configure(exchange);
    fresh.application().delay_phase(row.stalled_phase, 11s);
    fresh.device().set_stage(emulator::EmulatedDevice::Stage::ApplicationRunning);
    auto session = HostCallRunner::create(*opened, exchange);
    ASSERT_TRUE(session && session->start());
    auto output = session->invoke("graph", counting(8));
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), DriverError::timeout(row.text));
    EXPECT_EQ(output.error().to_string(), "device timeout: " + row.text);
    EXPECT_FALSE(session->streamed_output());
    EXPECT_TRUE(session->attached());
  }
}

// A streamed call that fails after capturing part of its output must not hand
// that output to the next call; nor may a streamed output nobody collected.
TEST_F(HostSessionCallTest, ALaterCallReturnsOnlyItsOwnBytes) {
  auto streamed = call("stream", 5, 5, {slice(0, 16, 0, 8)}, {slice(0, 16, 0, 8), slice(0, 24, 8, 8)});
  streamed.output_batch_ends = {1, 2};
  const auto prepared = call("graph", 7, 1, {slice(0, 100, 0, 4)}, {slice(0, 200, 0, 4)});
  const auto exchange = one_page({streamed, prepared});
  HostCallRunner session = started<HostCallRunner>(exchange);
  // The streamed call's last phase (4, after its first output batch was captured) never ends in time.
  emulator.application().delay_phase(4, 11s);
  auto failed = session.invoke("stream", counting(8));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<DriverError::Timeout>());
  EXPECT_FALSE(session.streamed_output());
  // Let the application finish that phase before the host touches the pages again.
  emulator.advance(2s);

  const Bytes input = counting(4, 0x70);
  EXPECT_EQ(session.invoke("graph", input), compute(prepared, input));

  // Streamed without its collect, then a prepared call.
  ASSERT_TRUE(session.invoke_streaming_deferred("stream", counting(8)));
  ASSERT_TRUE(session.streamed_output());
  EXPECT_EQ(session.invoke("graph", input), compute(prepared, input));
  EXPECT_FALSE(session.streamed_output());

  // Streamed without its collect, then the streamed call into a buffer: that
  // call's own bytes, and the deferred output is gone.
  ASSERT_TRUE(session.invoke_streaming_deferred("stream", counting(8)));
  const Bytes streamed_input = counting(8, 0x50);
  Bytes into(16, 0xEE);
  ASSERT_TRUE(session.invoke_into("stream", streamed_input, into));
  EXPECT_EQ(into, compute(streamed, streamed_input));
  EXPECT_FALSE(session.streamed_output());
}

TEST_F(HostSessionCallTest, BatchEndsPastTheSlicesAreRefusedBeforeAnythingMoves) {
  auto bad = call("bad", 2, 3, {slice(0, 16, 0, 8), slice(0, 16, 8, 8)}, {slice(0, 16, 0, 8)});
  bad.input_batch_ends = {5};
  HostCallRunner session = started<HostCallRunner>(one_page({bad}));
  const Bytes before = arena(session, 0, 4096);
  auto output = session.invoke("bad", counting(16));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(),
            DriverError(package::PackageError::invalid("host call bad has invalid input batch boundary 5")));
  EXPECT_EQ(arena(session, 0, 4096), before);
  EXPECT_EQ(accesses(), Lines{});
  EXPECT_FALSE(session.streamed_output());
}

}  // namespace
}  // namespace zor::driver
