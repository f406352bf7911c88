// Output that never holds up the thread producing it: whole lines (console
// rows, log lines) for one descriptor, written in order.
//
// A line goes out at once, on the caller's thread, when nothing waits before
// it and the descriptor takes it without blocking: a pipe, FIFO or terminal
// through a non-blocking twin of the descriptor, a socket with MSG_DONTWAIT,
// a regular file directly (a write to the page cache) until one such write
// is slow, after which the file's lines go through the writer for a while.
// What the descriptor does not take waits in a queue bounded in lines and in
// bytes, which one writer thread (started when first needed) writes out as
// the descriptor takes it. Lines that do not fit are dropped and counted; a
// notice made by `notice(count)` takes their place in the output once it
// moves again.
//
// A line is never split by another: a line that was partly written is
// finished before anything else.
//
// Threads: every member may be called from any thread. The sink's lock is held
// only across non-blocking writes (and the regular file's page-cache writes);
// the writer thread waits for the descriptor without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"

namespace vesk {

class OutputSink {
 public:
  using Notice = std::function<std::string(uint64_t dropped)>;

  // The descriptor stays open and the caller's; at most `max_lines` lines and
  // `max_bytes` bytes wait (a line begun is always kept).
  OutputSink(int fd, size_t max_lines, size_t max_bytes, Notice notice);
  ~OutputSink();  // stops the writer; lines still waiting are not written
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;

  // Writes or queues `text`, which holds `lines` whole lines (each ending in
  // a line feed): they are kept or dropped together, line by line.
  void Write(std::string_view text, size_t lines = 1) LOCKS_EXCLUDED(mu_);

  // Waits until nothing is queued, or `timeout` passes; true when all is out.
  bool Flush(std::chrono::milliseconds timeout) LOCKS_EXCLUDED(mu_);

  // Lines dropped so far, in all.
  uint64_t Dropped() const LOCKS_EXCLUDED(mu_);

 private:
  enum class Kind { kTwin, kSocket, kFile };

  size_t TryWrite(std::string_view data) REQUIRES(mu_);
  void Queue(std::string line, bool begun) REQUIRES(mu_);
  void FlushQueue() REQUIRES(mu_);
  void Writer() LOCKS_EXCLUDED(mu_);

  const int fd_;
  int out_fd_;  // fd_, or the non-blocking twin of a pipe or terminal
  Kind kind_;
  const size_t max_lines_;
  const size_t max_bytes_;
  const Notice notice_;

  mutable Mutex mu_;
  CondVar wake_;  // the writer waits on it for work
  CondVar idle_;  // Flush waits on it for an empty queue
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  uint64_t dropped_ GUARDED_BY(mu_) = 0;  // since the last notice
  uint64_t dropped_total_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  bool in_flight_ GUARDED_BY(mu_) = false;  // the writer is writing a file's line
  // A regular file whose write was slow: until then, its lines go through
  // the writer.
  std::chrono::steady_clock::time_point slow_until_ GUARDED_BY(mu_);
  std::thread writer_ GUARDED_BY(mu_);
};

}  // namespace vesk
