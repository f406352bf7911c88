#include "base/output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;

// A page-cache write that takes longer than this means the disk holds the
// writer up: the file's lines then go through the writer thread for kSlowFor.
constexpr auto kSlowWrite = std::chrono::milliseconds(20);
constexpr auto kSlowFor = std::chrono::seconds(5);

// A descriptor of the same pipe or terminal as `fd` on which writes do not
// block; -1 when it cannot be had. Opening anew leaves the flags of the
// process's own descriptor alone.
int NonBlockingTwin(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

}  // namespace

OutputSink::OutputSink(int fd, size_t max_lines, size_t max_bytes, Notice notice)
    : fd_(fd),
      out_fd_(fd),
      kind_(Kind::kFile),
      max_lines_(max_lines),
      max_bytes_(max_bytes),
      notice_(std::move(notice)) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    kind_ = Kind::kSocket;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    if (int twin = NonBlockingTwin(fd); twin >= 0) {
      out_fd_ = twin;
      kind_ = Kind::kTwin;
    }
  }
}

OutputSink::~OutputSink() {
  std::thread writer;
  {
    MutexLock lock(mu_);
    stop_ = true;
    writer = std::move(writer_);
  }
  wake_.notify_all();
  if (writer.joinable()) writer.join();
  if (out_fd_ != fd_) ::close(out_fd_);
}

// Bytes written, without blocking (but for a regular file, whose writes the
// page cache takes). A reader that has gone counts as having taken it all:
// nothing more will be shown.
size_t OutputSink::TryWrite(std::string_view data) {
  size_t done = 0;
  const Clock::time_point start = Clock::now();
  while (done < data.size()) {
    ssize_t n;
    if (kind_ == Kind::kSocket) {
      n = ::send(fd_, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      n = ::write(out_fd_, data.data() + done, data.size() - done);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return data.size();
    done += static_cast<size_t>(n);
  }
  if (kind_ == Kind::kFile && Clock::now() - start > kSlowWrite) {
    slow_until_ = Clock::now() + kSlowFor;
  }
  return done;
}

void OutputSink::Write(std::string_view text, size_t lines) {
  if (text.empty()) return;
  MutexLock lock(mu_);
  bool direct;
  if (kind_ == Kind::kFile) {
    // Only the writer empties a file's queue: its writes may block.
    direct = !in_flight_ && Clock::now() >= slow_until_;
  } else {
    FlushQueue();
    direct = true;
  }
  size_t written = 0;
  if (direct && queue_.empty() && dropped_ == 0) {
    written = TryWrite(text);
    if (written == text.size()) return;
  }
  // What the descriptor did not take waits line by line, the line begun first.
  if (lines <= 1) {
    Queue(std::string(text.substr(written)), written > 0);
    return;
  }
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    end = end == std::string_view::npos ? text.size() : end + 1;
    if (end > written) {
      const size_t from = std::max(begin, written);
      Queue(std::string(text.substr(from, end - from)), from > begin);
    }
    begin = end;
  }
}

void OutputSink::Queue(std::string line, bool begun) {
  if (!begun && (queue_.size() >= max_lines_ || queued_bytes_ + line.size() > max_bytes_)) {
    ++dropped_;
    ++dropped_total_;
    return;
  }
  if (dropped_ > 0) {
    std::string notice = notice_(dropped_);
    queued_bytes_ += notice.size();
    queue_.push_back(std::move(notice));
    dropped_ = 0;
  }
  queued_bytes_ += line.size();
  queue_.push_back(std::move(line));
  if (!writer_.joinable()) writer_ = std::thread([this] { Writer(); });
  wake_.notify_one();
}

void OutputSink::FlushQueue() {
  while (!queue_.empty()) {
    std::string& front = queue_.front();
    const size_t n = TryWrite(front);
    queued_bytes_ -= n;
    if (n < front.size()) {
      front.erase(0, n);
      return;
    }
    queue_.pop_front();
  }
  if (dropped_ > 0) {
    std::string notice = notice_(dropped_);
    dropped_ = 0;
    const size_t n = TryWrite(notice);
    if (n < notice.size()) {
      queued_bytes_ += notice.size() - n;
      queue_.push_back(notice.substr(n));
    }
  }
  if (queue_.empty()) idle_.notify_all();
}

// Writes the queue out as the descriptor takes it.
void OutputSink::Writer() {
  MutexLock lock(mu_);
  while (!stop_) {
    if (queue_.empty() && dropped_ == 0) {
      wake_.wait(lock);
      continue;
    }
    if (kind_ == Kind::kFile) {
      // A file's write may block on the disk: the lock stays with this thread
      // only for as long as it takes, and callers meanwhile queue.
      std::string front;
      if (!queue_.empty()) {
        front = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= front.size();
      } else {
        front = notice_(dropped_);
        dropped_ = 0;
      }
      in_flight_ = true;
      lock.unlock();
      std::string_view rest = front;
      while (!rest.empty()) {
        ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      lock.lock();
      in_flight_ = false;
      if (queue_.empty() && dropped_ == 0) idle_.notify_all();
      continue;
    }
    lock.unlock();
    pollfd p{out_fd_, POLLOUT, 0};
    ::poll(&p, 1, 100);
    lock.lock();
    if (!stop_) FlushQueue();
  }
}

bool OutputSink::Flush(std::chrono::milliseconds timeout) {
  const Clock::time_point until = Clock::now() + timeout;
  MutexLock lock(mu_);
  if (kind_ != Kind::kFile) FlushQueue();
  while (!queue_.empty() || dropped_ > 0 || in_flight_) {
    if (idle_.wait_until(lock, until) == std::cv_status::timeout) break;
  }
  return queue_.empty() && dropped_ == 0 && !in_flight_;
}

uint64_t OutputSink::Dropped() const {
  MutexLock lock(mu_);
  return dropped_total_;
}

}  // namespace vesk
