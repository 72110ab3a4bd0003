#include "trace_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zor::tools {

namespace {

// What nlohmann's dump of {"traceEvents": [...], "displayTimeUnit": "ms"} puts
// around the events: its keys in order, so that the file reads as that dump did.
constexpr std::string_view HEAD = R"({"displayTimeUnit":"ms","traceEvents":[)";
constexpr std::string_view TAIL = "]}\n";

}  // namespace

tl::expected<std::unique_ptr<TraceFile>, std::string> TraceFile::create(const std::string& path,
                                                                        std::size_t buffer_limit) {
  auto file = FileReplacement::create(path);
  if (!file) return tl::unexpected(file.error());
  return std::unique_ptr<TraceFile>(new TraceFile(std::move(*file), buffer_limit));
}

TraceFile::TraceFile(FileReplacement file, std::size_t buffer_limit)
    : path_(file.name()), buffer_limit_(buffer_limit), file_(std::move(file)), fd_(file_->fd()), buffer_(HEAD) {
  buffer_.reserve(buffer_limit_);
}

TraceFile::~TraceFile() { static_cast<void>(close()); }

void TraceFile::append(const nlohmann::json& event) {
  // Serialised before the lock: other threads append meanwhile.
  const std::string text = event.dump();
  std::lock_guard lock(mutex_);
  if (closed_ || error_) return;
  if (!first_event_) buffer_ += ',';
  first_event_ = false;
  buffer_ += text;
  if (buffer_.size() >= buffer_limit_) flush_locked();
}

void TraceFile::flush_locked() {
  std::string_view rest = buffer_;
  while (!rest.empty() && !error_) {
    const ssize_t written = ::write(fd_, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error_ = fmt::format("{}: {}", path_, std::strerror(errno));
    } else {
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  buffer_.clear();
}

tl::expected<void, std::string> TraceFile::close() {
  std::lock_guard lock(mutex_);
  if (!closed_) {
    closed_ = true;
    buffer_ += TAIL;
    flush_locked();
    if (!error_) {
      if (auto committed = file_->commit(); !committed) error_ = committed.error();
    }
    file_.reset();  // after a failed write, the temporary file goes
    buffer_.shrink_to_fit();
  }
  if (error_) return tl::unexpected(*error_);
  return {};
}

std::size_t TraceFile::buffered_bytes() const {
  std::lock_guard lock(mutex_);
  return buffer_.size();
}

}  // namespace zor::tools
