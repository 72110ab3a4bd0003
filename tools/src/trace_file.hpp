#pragma once
// TraceFile: a trace-event file written as the run goes, so that a long run's
// trace costs the file, not memory. Events reach the file through a buffer of
// about `buffer_limit` bytes (one event more at most); appends from several
// threads are serialised, each event whole. The file is the same document a
// dump of all the events would give ({"displayTimeUnit":"ms","traceEvents":[...]}),
// and it is valid JSON once closed: close() ends it, and so does the destructor
// on any way out that did not. It is written whole or not at all: the events
// go to a temporary file beside it, put in place when the document is ended,
// and removed instead after a failed write.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "file_io.hpp"
#include "trace_event_sink.hpp"

namespace zor::tools {

class TraceFile final : public TraceEventSink {
 public:
  static constexpr std::size_t DEFAULT_BUFFER_LIMIT = std::size_t{64} * 1024;

  // Creates (or truncates) `path`, or uses standard output for "-"; the error
  // names the file and the reason.
  static tl::expected<std::unique_ptr<TraceFile>, std::string> create(const std::string& path,
                                                                      std::size_t buffer_limit = DEFAULT_BUFFER_LIMIT);
  ~TraceFile() override;
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // Events after close() are dropped, as are those after a failed write.
  void append(const nlohmann::json& event) override;
  // Ends the document and closes the file; the first failure of any write since
  // the file was created, naming the file. Later calls give the same answer.
  tl::expected<void, std::string> close();

  // What is held in memory, waiting for the file.
  std::size_t buffered_bytes() const;

 private:
  TraceFile(FileReplacement file, std::size_t buffer_limit);
  // Writes the buffer out; with the lock held.
  void flush_locked();

  const std::string path_;
  const std::size_t buffer_limit_;
  mutable std::mutex mutex_;
  std::optional<FileReplacement> file_;  // gone once closed
  int fd_;
  bool first_event_ = true;
  bool closed_ = false;
  std::string buffer_;
  std::optional<std::string> error_;
};

}  // namespace zor::tools
