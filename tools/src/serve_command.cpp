/*
 * Serves one package over HTTP from one or more real or emulated devices until a stop signal
 * arrives. Parsing fills a shared options struct, and the callback then runs the whole server on
 * the calling thread: signals are blocked, nodes chosen, files read, and each device is wrapped as
 * the options ask before the dispatcher takes ownership of them all. After that the thread only
 * polls for signals. Shutdown has a fixed order: stop accepting, drain, close the dispatcher, stop
 * HTTP, and last ask the emulators for their reports, which decide the exit code.
 */
#include "serve_command.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dispatcher.hpp"
#include "file_io.hpp"
#include "http_router.hpp"
#include "http_server.hpp"
#include "model_table.hpp"
#include "read_limits.hpp"
#include "runtime_device.hpp"
#include "zor/emulator/device_thread.hpp"
#include "zor/emulator/emulator.hpp"

namespace zor::tools {

namespace {

using serve::Clock;

struct ServeOptions {
  std::string package;
  std::string bootloader;
  std::string config;
  std::vector<std::string> devices;
  bool emulate = false;
  std::size_t emulate_devices = 0;
  std::string emulate_timing = "real";
  double emulate_call_ms = 0;
  std::string emulate_stall;  // NODE:N, or empty
  package::ReadOptions read;
  std::string host = "127.0.0.1";
  std::uint16_t http_port = 8000;
  std::uint16_t grpc_port = 8001;
  // Empty means not given: the defaults of this and the next limit depend on the number of devices
  // and on the package's inputs, which are known only once serve() runs.
  std::optional<std::size_t> max_queue;
  std::optional<std::uint64_t> max_request_bytes;
  double grace_period = 30;
  std::size_t max_connections = 1024;
  std::uint64_t min_client_rate = 4096;
};

int fail(const std::string& message) {
  fmt::print(stderr, "zor: {}\n", message);
  return 1;
}

// The devices named by --device, else ZOR_DEVICES (comma-separated), else
// ZOR_DEVICE, else /dev/zor0; with --emulate-devices N, /dev/zor0 to /dev/zor<N-1>.
std::vector<std::string> chosen_nodes(const ServeOptions& options) {
  std::vector<std::string> nodes;
  // Returns before the environment is consulted, so ZOR_DEVICES has no say here; the numbered
  // names cannot repeat, so they need no duplicate check.
  if (options.emulate_devices > 0) {
    for (std::size_t index = 0; index < options.emulate_devices; ++index)
      nodes.push_back(fmt::format("/dev/zor{}", index));
    return nodes;
  }
  nodes = options.devices;
  if (nodes.empty()) {
    if (const char* named = std::getenv("ZOR_DEVICES"); named != nullptr) {
      std::string_view rest = named;
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        // Empty items are skipped: "/dev/zor0,,/dev/zor1" yields the two nodes. A value that is
        // empty or only commas adds nothing, and the choice falls through to ZOR_DEVICE.
        if (const std::string_view item = rest.substr(0, comma); !item.empty()) nodes.emplace_back(item);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
  }
  if (nodes.empty()) {
    const char* named = std::getenv("ZOR_DEVICE");
    nodes.emplace_back(named != nullptr ? named : "/dev/zor0");
  }
  // One emulated device is served, the first one named. The list has at least one entry by now, so
  // this can only shorten it, and as it comes before the duplicate check, a repeated name in
  // ZOR_DEVICES is no error with --emulate.
  if (options.emulate) nodes.resize(1);
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
      if (nodes[earlier] == nodes[index]) throw CLI::ValidationError("--device", nodes[index] + " is given twice");
    }
  }
  return nodes;
}

// An emulated device in this process: on a virtual clock, driven by its
// worker's waits, or in real time with a device thread of its own.
class EmulatedDevice {
 public:
  EmulatedDevice(const std::string& node, bool real_time)
      : emulator_(node, real_time ? emulator::Timing::RealTime : emulator::Timing::Virtual) {
    // On a virtual clock thread_ stays null, and resetting it in the destructor does nothing.
    if (real_time) thread_ = std::make_unique<emulator::DeviceThread>(emulator_);
  }
  // The thread works on emulator_, so it has to go first. The members' order gives the same
  // result, since thread_ is declared after emulator_; keep it that way.
  ~EmulatedDevice() { thread_.reset(); }
  emulator::Emulator& emulator() { return emulator_; }

  // The device's report once the host has cleaned up; false on a protocol violation.
  bool report() const {
    const auto violations = emulator_.violations();
    for (const auto& violation : violations) {
      fmt::print(stderr, "zor serve: emulated device {}: protocol violation: {}\n", emulator_.node_path(), violation);
    }
    if (violations.empty()) {
      // An open node is only mentioned: the result, and with it the exit code, depends on
      // violations alone.
      fmt::print(stderr, "zor serve: emulated device {}: no protocol violations, {}\n", emulator_.node_path(),
                 emulator_.open_descriptors() == 0 ? "node closed" : "node still open");
    }
    return violations.empty();
  }

 private:
  emulator::Emulator emulator_;
  std::unique_ptr<emulator::DeviceThread> thread_;
};

// A device that takes at least `pause` of wall time per call: the slow device
// that tests of a full queue and of deadlines need, whatever the clock.
class PacedDevice final : public serve::ServingDevice {
 public:
  PacedDevice(std::unique_ptr<serve::ServingDevice> inner, std::chrono::microseconds pause)
      : inner_(std::move(inner)), pause_(pause) {}
  const std::string& name() const override { return inner_->name(); }
  tl::expected<void, std::string> start() override { return inner_->start(); }
  tl::expected<void, std::string> call(std::string_view call, std::span<const std::uint8_t> input,
                                       std::span<std::uint8_t> output) override {
    // The end is fixed before the inner call, so the pause is a minimum and not an addition: with
    // a pause of 10 ms, a call of 3 ms takes 10 and one of 12 ms takes 12, because sleeping until
    // a past time returns at once. Failed calls are held as long as successful ones.
    const auto until = Clock::now() + pause_;
    auto called = inner_->call(call, input, output);
    std::this_thread::sleep_until(until);
    return called;
  }
  void close() override { inner_->close(); }
  void request_stop() override { inner_->request_stop(); }

 private:
  std::unique_ptr<serve::ServingDevice> inner_;
  std::chrono::microseconds pause_;
};

// An emulated device whose `nth` call (from 1) is never answered in time: its
// first phase is held for an hour of device time, so that the host's wait times
// out (at once on a virtual clock) and the call fails as a device's would.
class StallingDevice final : public serve::ServingDevice {
 public:
  StallingDevice(std::unique_ptr<serve::ServingDevice> inner, emulator::Emulator& device, std::size_t nth)
      : inner_(std::move(inner)), device_(device), nth_(nth) {}
  const std::string& name() const override { return inner_->name(); }
  tl::expected<void, std::string> start() override { return inner_->start(); }
  tl::expected<void, std::string> call(std::string_view call, std::span<const std::uint8_t> input,
                                       std::span<std::uint8_t> output) override {
    // The test is for equality, so this wrapper delays one call and passes later ones through
    // unchanged. The counter is a plain integer with no lock, which requires that calls on one
    // device come one at a time.
    if (++calls_ == nth_) {
      // The device's own thread, in real time, reads its state under this lock.
      std::lock_guard lock(device_.device().mutex());
      // The phase count is read before the inner call begins, so it has to be taken under the same
      // lock as the delay is set. The lock ends with this block; held across the call, it would
      // keep the device's thread from the state it needs to make progress.
      device_.application().delay_phase(device_.application().phases(), std::chrono::hours(1));
    }
    return inner_->call(call, input, output);
  }
  void close() override { inner_->close(); }
  void request_stop() override { inner_->request_stop(); }

 private:
  std::unique_ptr<serve::ServingDevice> inner_;
  emulator::Emulator& device_;
  std::size_t nth_;
  std::size_t calls_ = 0;
};

// "NODE:N": the emulated device at NODE stalls on its Nth call.
struct StallChoice {
  std::string node;
  std::size_t nth = 0;
};

// Splits at the last colon, so a node's name may itself contain colons: "/dev/zor1:3" gives
// "/dev/zor1" and 3. Empty text means no stall, and anything malformed throws.
std::optional<StallChoice> parse_stall(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const std::size_t colon = text.rfind(':');
  std::size_t nth = 0;
  const char* end = text.data() + text.size();
  // Without a colon the digits are an empty range, which from_chars reports as an error instead of
  // reading past the text.
  const char* digits = colon == std::string::npos ? end : text.data() + colon + 1;
  const auto [stop, error] = std::from_chars(digits, end, nth);
  // Requiring stop to equal end rejects trailing characters, as in "/dev/zor1:3x", where parsing
  // succeeds with 3 but stops at the x. Zero is refused because calls are counted from 1 and it
  // would never match.
  if (colon == std::string::npos || colon == 0 || error != std::errc() || stop != end || nth == 0) {
    throw CLI::ValidationError("--emulate-stall-call", "expected NODE:N (N from 1), got " + text);
  }
  return StallChoice{text.substr(0, colon), nth};
}

// The signals that stop the server, blocked on the calling thread (and so on
// every thread started after) and waited for here: the first signal within
// `timeout`, or 0.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // A blocked signal stays pending instead of ending the process, so one that arrives between
    // two waits is returned by the next. Repeats of the same signal while it is pending count
    // once.
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    // A client gone while its answer is written is an error of that write, not the end of the server.
    ::signal(SIGPIPE, SIG_IGN);
  }
  int wait(std::chrono::milliseconds timeout) {
    // The nanoseconds must stay below one second, hence the split: 2500 ms becomes 2 s and
    // 500000000 ns. A timeout of zero polls without waiting.
    const timespec tick{static_cast<time_t>(timeout.count() / 1000),
                        static_cast<long>(timeout.count() % 1000) * 1000000};
    // A timeout and an interrupted wait both return -1 and become 0 here; callers wait in loops,
    // so they simply ask again.
    const int signal = sigtimedwait(&set_, nullptr, &tick);
    return signal > 0 ? signal : 0;
  }

 private:
  sigset_t set_;
};

// Only SIGINT and SIGTERM are in the waited set, so whatever is not the first is the second.
const char* signal_name(int signal) { return signal == SIGINT ? "interrupted" : "terminated"; }

int serve(const ServeOptions& options) {
  // Before any library starts a thread.
  StopSignals signals;
  const std::vector<std::string> nodes = chosen_nodes(options);
  const bool emulated = options.emulate || options.emulate_devices > 0;

  // Every file is read before any device is touched.
  auto application = package::Application::read_file(options.package, options.read);
  if (!application) return fail(fmt::format("{}: {}", options.package, application.error().to_string()));
  auto bootloader = read_file(options.bootloader);
  if (!bootloader) return fail(bootloader.error());
  auto configuration = read_file(options.config);
  if (!configuration) return fail(configuration.error());
  const serve::ServedPackage served{std::move(*application), std::move(*bootloader), std::move(*configuration)};
  const serve::ModelTable models = serve::ModelTable::from(served.application);

  // Parsed before any device object exists, so a malformed value throws with nothing to undo.
  const std::optional<StallChoice> stall = parse_stall(options.emulate_stall);
  // Declared before the dispatcher, which takes over the devices, and so destroyed after it:
  // devices use their emulator as platform, and a stalling one keeps a reference to it. Holding
  // each emulator by pointer keeps its address fixed while this vector grows.
  std::vector<std::unique_ptr<EmulatedDevice>> emulators;
  std::vector<std::unique_ptr<serve::ServingDevice>> devices;
  for (const std::string& node : nodes) {
    driver::Platform* platform = &driver::linux_platform();
    if (emulated) {
      emulators.push_back(std::make_unique<EmulatedDevice>(node, options.emulate_timing == "real"));
      platform = &emulators.back()->emulator();
    }
    // Wrappers go from the inside out: the runtime device, then the stall, then the pacing. The
    // time a stalled call takes therefore counts towards the minimum pause.
    std::unique_ptr<serve::ServingDevice> device = std::make_unique<serve::RuntimeDevice>(node, *platform, served);
    if (stall && emulated && stall->node == node) {
      device = std::make_unique<StallingDevice>(std::move(device), emulators.back()->emulator(), stall->nth);
    }
    if (options.emulate_call_ms > 0) {
      // The option may be fractional: 0.25 ms becomes 250 microseconds, and what is below a
      // microsecond is cut off.
      device = std::make_unique<PacedDevice>(
          std::move(device), std::chrono::microseconds(static_cast<std::int64_t>(options.emulate_call_ms * 1000)));
    }
    devices.push_back(std::move(device));
  }
  // The queue is shared by all devices, so its default grows with them: four nodes allow 64
  // waiting requests.
  const std::size_t max_queue = options.max_queue.value_or(16 * nodes.size());
  // With a largest input of 10 MiB the second figure is 51 MiB and the 64 MiB floor applies; with
  // 20 MiB it is 101 MiB, which is used.
  const std::uint64_t max_request_bytes =
      options.max_request_bytes.value_or(std::max<std::uint64_t>(64 << 20, 5 * models.largest_input() + (1 << 20)));

  // The devices come up in parallel while the server binds and answers liveness.
  serve::Dispatcher dispatcher(std::move(devices), {max_queue});
  serve::HttpRouter router(models, dispatcher, ZOR_VERSION);
  serve::HttpServerOptions http_options{
      options.host, options.http_port, max_request_bytes, options.max_connections, options.min_client_rate, 2};
  auto http = serve::HttpServer::bind(router, http_options);
  if (!http) {
    // The dispatcher already owns the devices and may be bringing them up, so it is interrupted
    // before the return destroys it.
    dispatcher.interrupt();
    return fail(http.error());
  }
  (*http)->start();
  fmt::print("zor serve: http {}\n", (*http)->address());
  // Output to a pipe is buffered; without the flush, a process waiting for this line might not see
  // it while the server runs.
  std::fflush(stdout);

  // Zero until a signal is taken. One that arrives during start-up ends the polling within its 20
  // ms step, skips the readiness part and goes straight to the shutdown below.
  int taken = 0;
  while (taken == 0 && !dispatcher.started()) taken = signals.wait(std::chrono::milliseconds(20));
  if (taken == 0) {
    // A failed start returns 1 without the drain or the emulators' reports; the HTTP server is
    // given no time to finish, its deadline being the present moment.
    if (auto started = dispatcher.wait_started(); !started) {
      (*http)->stop(Clock::now());
      dispatcher.close();
      return fail(started.error());
    }
    fmt::print(stderr, "zor serve: ready: {} models on {} devices, {}\n", models.models().size(), nodes.size(),
               emulated ? "emulated" : "of this host");
    while (taken == 0) taken = signals.wait(std::chrono::milliseconds(200));
  }

  // Stopping: no new request is taken, what was taken finishes within the grace period.
  fmt::print(stderr, "zor serve: {}: finishing the requests taken, for up to {} s (again to stop at once)\n",
             signal_name(taken), options.grace_period);
  dispatcher.stop_accepting();
  const auto grace_end =
      Clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(options.grace_period * 1e6));
  // Stays false if time runs out or a second signal ends the loop. It changes the closing message
  // only, not the exit code.
  bool drained = false;
  // Draining goes in slices of at most 20 ms so that a second signal is noticed between them, and
  // the minimum keeps the last slice from passing the end of the grace period: with 5 ms left it
  // lasts 5 ms. Even a grace period of zero gets one attempt.
  while (!(drained = dispatcher.drain(std::min(grace_end, Clock::now() + std::chrono::milliseconds(20))))) {
    if (Clock::now() >= grace_end) break;
    if (const int again = signals.wait(std::chrono::milliseconds(0)); again != 0) {
      fmt::print(stderr, "zor serve: {} again: stopping the devices' calls\n", signal_name(again));
      dispatcher.interrupt();
      break;
    }
  }
  // The HTTP server is still running while the dispatcher closes, and then has up to two seconds
  // of its own, on top of the grace period.
  dispatcher.close();
  (*http)->stop(Clock::now() + std::chrono::seconds(2));
  bool clean = true;
  // report() stands on the left of the && so that every emulator prints its report; the other way
  // round, the first violation would silence the rest. It follows the close because it also tells
  // whether the node was closed.
  for (const auto& emulator : emulators) clean = emulator->report() && clean;
  fmt::print(stderr, "zor serve: stopped{}\n", drained ? "" : " after the grace period");
  return clean ? 0 : 1;
}

}  // namespace

void add_serve_command(CLI::App& app, int& exit_code) {
  // Shared with the callback, and the options' targets point into it, so it must live until
  // parsing is over, well after this function returns.
  auto options = std::make_shared<ServeOptions>();
  CLI::App* command = app.add_subcommand(
      "serve", "Keep a package loaded on every device and answer the Open Inference Protocol over HTTP");
  command->add_option("PACKAGE", options->package, "Application package")->required();
  command->add_option("--bootloader", options->bootloader, "Bootloader ELF image")->required();
  command->add_option("--config", options->config, "Device configuration file")->required();
  // Each --device takes a single value. Otherwise the list would also swallow a positional
  // argument after it, such as the package in "--device /dev/zor0 PACKAGE".
  auto* device = command
                     ->add_option("--device", options->devices,
                                  "Device node; again for each device to serve on (default: ZOR_DEVICES, "
                                  "comma-separated, else ZOR_DEVICE, else /dev/zor0)")
                     ->allow_extra_args(false);
  auto* emulate =
      command->add_flag("--emulate", options->emulate, "Serve on an emulated device in this process")->excludes(device);
  // The range starts at 1, which leaves the field's initial 0 to mean that the option was not
  // given, as chosen_nodes() and serve() test it.
  command
      ->add_option("--emulate-devices", options->emulate_devices,
                   "Serve on N emulated devices in this process, /dev/zor0 to /dev/zor<N-1>")
      ->check(CLI::Range(std::size_t{1}, std::size_t{256}))
      ->excludes(device)
      ->excludes(emulate);
  // The environment variable counts only when the option is absent from the command line.
  command
      ->add_option("--emulate-timing", options->emulate_timing,
                   "Emulated devices' clock: real (200 us a phase, polled) or virtual (no waiting)")
      ->check(CLI::IsMember({"virtual", "real"}))
      ->envname("ZOR_EMULATE_TIMING")
      ->capture_default_str();
  command
      ->add_option("--emulate-call-time", options->emulate_call_ms,
                   "Wall time each call takes at the least on an emulated device, in milliseconds")
      ->check(CLI::NonNegativeNumber)
      ->envname("ZOR_EMULATE_CALL_TIME");
  command
      ->add_option("--emulate-stall-call", options->emulate_stall,
                   "NODE:N: the emulated device at NODE never answers its Nth call in time, which then fails")
      ->envname("ZOR_EMULATE_STALL_CALL");
  add_read_options(*command, options->read);
  command->add_option("--host", options->host, "Address to listen on")->capture_default_str();
  command->add_option("--http-port", options->http_port, "HTTP port (0: any free port)")->capture_default_str();
  command
      ->add_option("--grpc-port", options->grpc_port,
                   "gRPC port (0: any free port); taken for the gRPC transport, which is not built yet: nothing "
                   "listens on it")
      ->capture_default_str();
  command->add_option("--max-queue", options->max_queue,
                      "Requests that may wait for a device; more are refused with 503 (default: 16 per device)");
  command->add_option("--max-request-bytes", options->max_request_bytes,
                      "Largest request taken; larger gets 413 (default: the larger of 64 MiB and 5 x the largest "
                      "call input + 1 MiB)");
  command
      ->add_option("--grace-period", options->grace_period,
                   "Seconds that requests taken have to finish after SIGTERM or SIGINT")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  command->add_option("--max-connections", options->max_connections, "Connections taken at once")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  command
      ->add_option("--min-client-rate", options->min_client_rate,
                   "Bytes a second a client must send a request body at, at the least; a slower one is closed")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  // The server runs to its end inside this callback, so parsing returns only after shutdown. A
  // ValidationError thrown by serve() leaves through the parser like that of a bad option, with
  // exit_code unchanged.
  command->callback([options, &exit_code] { exit_code = serve(*options); });
}

}  // namespace zor::tools
