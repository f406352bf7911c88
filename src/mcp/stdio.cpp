/*
 * Serves one MCP session over two descriptors: standard input is read in chunks and split into
 * lines, and each non-blank line is handed to the endpoint as soon as it is complete. Answers and
 * the session's notifications share one Output, which writes each line whole under a lock, so
 * lines never interleave. The Output also counts answers still due: the count is raised before
 * each request is handed over and lowered in its reply callback. At end of input, or on a read
 * error, the function waits for that count to reach zero before it returns.
 */
#include "mcp/stdio.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "mcp/board.h"
#include "mcp/endpoint.h"
#include "mcp/json_rpc.h"

namespace vesk::mcp {
namespace {

// Writes whole lines to the output, one at a time, and counts the answers
// still due.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}

  // The newline is added before the lock is taken, so the whole line goes out within one hold of
  // the lock. Short writes resume from `done` and EINTR retries. A failed or zero-byte write marks
  // the output broken, and every later line is refused with false.
  bool WriteLine(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(write_mu_);
    if (broken_) return false;
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken_ = true;
        log::Error("mcp: standard output: " + text::ErrnoText(errno));
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void Begin() {
    std::lock_guard lock(count_mu_);
    ++due_;
  }
  void End() {
    std::lock_guard lock(count_mu_);
    if (--due_ == 0) idle_.notify_all();
  }
  void WaitIdle() {
    std::unique_lock lock(count_mu_);
    idle_.wait(lock, [this] { return due_ == 0; });
  }

 private:
  const int fd_;
  std::mutex write_mu_;  // guards broken_ and the descriptor's writes
  bool broken_ = false;
  std::mutex count_mu_;  // guards due_
  std::condition_variable idle_;
  int due_ = 0;
};

}  // namespace

Status ServeStdio(int in, int out, const std::string& addr, config::ConfigSource settings) {
  // An empty ConfigSource falls back to the fixed configuration, so `settings()` can be called
  // unchecked below.
  if (!settings) settings = config::FixedConfig();
  // Fail-over lists: the first address names the locators, as the transporter's uploads do.
  std::string first = addr.substr(0, addr.find(','));
  auto transporter = vornax::NewHTTPTransporter(addr);
  EndpointOptions options;
  options.settings = settings;
  auto endpoint = Endpoint::New(NewClientBoard(transporter, first), options);
  auto output = std::make_shared<Output>(out);
  auto session = std::make_shared<Session>();
  // Notifications go through the same Output, so they cannot land in the middle of an answer.
  session->SetNotify([output](const std::string& text) { return output->WriteLine(text); });
  log::Info("mcp: serving on standard input and output for the blackboard at " + addr);

  std::string line;
  bool skipping = false;  // the rest of a line that is too long
  char buf[64 * 1024];
  // Invalid messages are answered at once and never counted. Each valid one is counted before
  // Handle and uncounted in its reply callback, so WaitIdle cannot return while a request is still
  // running.
  auto handle = [&](std::string text) {
    Message m = ParseMessage(text);
    if (m.kind == MessageKind::kInvalid) {
      output->WriteLine(ErrorText(m.id, m.error_code, m.error_text));
      return;
    }
    output->Begin();
    endpoint->Handle(session, std::move(m), [output](std::string answer) {
      if (!answer.empty()) output->WriteLine(std::move(answer));
      output->End();
    });
  };
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Even on a read error, answers already due are written before returning.
      output->WaitIdle();
      return Error("mcp: standard input: " + text::ErrnoText(errno));
    }
    if (n == 0) break;
    // The limit is read again for each chunk and is at least 1 byte.
    const int64_t limit = std::max<int64_t>(settings()->McpMaxRequestBytes, 1);
    // Example: the chunk "ab\ncd" yields "ab", which is handled. Then "cd" is appended without a
    // newline, so it stays in `line` until a later read completes it.
    for (std::string_view chunk(buf, static_cast<size_t>(n)); !chunk.empty();) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      chunk = nl == std::string_view::npos ? std::string_view() : chunk.substr(nl + 1);
      if (!skipping) line.append(piece);
      // The error is answered once, with id null, and the partial line is dropped. `skipping`
      // keeps later pieces from being appended until the next newline.
      if (!skipping && static_cast<int64_t>(line.size()) > limit) {
        skipping = true;
        line.clear();
        output->WriteLine(ErrorText(
            nullptr, kInvalidRequest,
            fmt::format("invalid request: larger than mcp.max-request-bytes ({})", limit)));
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) {
        // A trailing CR from CRLF input is dropped, and lines of only blanks and tabs are ignored.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") != std::string::npos) handle(std::move(line));
      }
      line.clear();
      skipping = false;
    }
  }
  // An unterminated last line at end of input is still served, unless it was being skipped.
  if (!skipping && line.find_first_not_of(" \t\r") != std::string::npos) handle(std::move(line));
  output->WaitIdle();
  // The session is closed only after every due answer has been written.
  endpoint->Close(session);
  return Ok();
}

}  // namespace vesk::mcp
