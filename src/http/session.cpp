// The session parses with Beast's basic_parser straight into a Request that
// lives as long as the connection, so its strings keep their capacity from one
// request to the next, and it writes the reply bytes itself: status line and
// fields into a per-connection buffer, the body beside it in one gathered
// write, tried at once without waiting and handed to the event loop only when
// the socket is full.
#include "http/session.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "base/spin_wait.h"
#include "base/text.h"

namespace vesk::http {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::beast::string_view;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr size_t kInitialBuffer = 16 * 1024;
constexpr size_t kBodyBuffer = 256 * 1024;  // read size while a large body streams in
constexpr size_t kMinRead = 4 * 1024;
// A declared length reserves at most this much at once; the body grows as
// bytes really arrive, so a false Content-Length cannot exhaust memory.
constexpr uint64_t kMaxReserve = 8 << 20;
// Bodies above this size are not kept in the connection's buffer afterwards.
constexpr size_t kKeepBody = 1 << 20;
// Bodies below this size are copied next to the head: one buffer, one write.
constexpr size_t kCopyBody = 16 * 1024;
// How long an I/O thread waits awake for replies from other threads before it
// sleeps in epoll (tuned with bench/http_load.sh).
constexpr auto kReplySpin = std::chrono::microseconds(20);
// After an error reply, at most this much further input is read and dropped
// while the connection closes (so that the peer sees the reply, not a reset).
constexpr size_t kMaxDrain = 1 << 20;

using text::EqualFoldASCII;

bool BodyAllowed(int status) {
  return !((100 <= status && status < 200) || status == 204 || status == 304);
}

// Parses one request into the connection's Request.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(Request& request, uint32_t header_limit) : req_(request) {
    this->header_limit(header_limit);
    body_limit(boost::none);
    eager(true);
  }
  int http_version = 11;
  bool expect_continue = false;

 private:
  void on_request_impl(http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    http_version = version;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field f, string_view name, string_view value, error_code&) override {
    req_.headers.push_back({std::string(name), std::string(value)});
    if (f == http::field::expect && EqualFoldASCII(value, "100-continue")) expect_continue = true;
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>& length, error_code&) override {
    if (length) req_.body.reserve(static_cast<size_t>(std::min(*length, kMaxReserve)));
  }
  size_t on_body_impl(string_view body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, string_view body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& req_;
};

// Replies the transport makes itself when a request cannot be parsed.
std::string PlainReply(int status) {
  std::string text = fmt::format("{} {}", status, StatusText(status));
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", text,
      text);
}

class Session;
thread_local Session* serving = nullptr;  // the session inside Router::Serve on this thread

// Replies that arrive from other threads (the ring worker) for the sessions
// of one event loop. They are posted to the loop once per burst rather than
// once each: waking a loop that sleeps in epoll costs more than the reply.
class ReplyMailbox : public asio::execution_context::service {
 public:
  using key_type = ReplyMailbox;
  static inline asio::execution_context::id id;

  explicit ReplyMailbox(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  void Push(asio::io_context::executor_type loop, std::shared_ptr<Session> session, Response r);

  // Requests of this loop's sessions whose replies are still to come (loop thread only).
  int awaiting = 0;
  // Set while replies wait to be delivered; read by the loop thread as it spins.
  std::atomic<bool> ready{false};

 private:
  void shutdown() override {
    std::lock_guard lock(mu_);
    items_.clear();
  }
  void Deliver();

  std::mutex mu_;  // guards items_ and scheduled_
  std::vector<std::pair<std::shared_ptr<Session>, Response>> items_;
  bool scheduled_ = false;  // a delivery is posted and has not started yet
};

class Session : public std::enable_shared_from_this<Session> {
  friend class ReplyMailbox;  // delivers replies through WriteResponse

 public:
  Session(tcp::socket socket, std::shared_ptr<SharedState> state)
      : socket_(std::move(socket)),
        // The listener accepts every connection into one of its loops.
        loop_(*socket_.get_executor().target<asio::io_context::executor_type>()),
        state_(std::move(state)),
        in_(kInitialBuffer) {
    if (state_->connections) state_->connections->fetch_add(1, std::memory_order_relaxed);
  }
  ~Session() {
    if (state_->connections) state_->connections->fetch_sub(1, std::memory_order_relaxed);
  }

  void Start() {
    mailbox_ =
        &asio::use_service<ReplyMailbox>(static_cast<asio::execution_context&>(loop_.context()));
    error_code ec;
    socket_.non_blocking(true, ec);
    NewMessage();
    DoRead();
  }

  // The router's reply, on any thread.
  void OnReply(Response r) {
    if (serving == this) {  // answered inside Serve: written once Serve returns
      inline_reply_.emplace(std::move(r));
      return;
    }
    mailbox_->Push(loop_, shared_from_this(), std::move(r));
  }

 private:
  void NewMessage() {
    request_.method.clear();
    request_.target.clear();
    request_.path.clear();
    request_.raw_query.clear();
    request_.headers.clear();
    request_.path_values.clear();
    if (request_.body.capacity() > kKeepBody) {
      std::string().swap(request_.body);
    } else {
      request_.body.clear();
    }
    request_.body_ok = true;
    parser_.emplace(request_, state_->header_limit);
  }

  void DoRead() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (in_.size() - end_ < kMinRead && begin_ > 0) {
      std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (in_.size() - end_ < kMinRead) {
      // A body is consumed as it arrives, so a full buffer holds an unfinished
      // head: make room for it, up to its limit (the parser then says 431).
      const size_t limit = state_->header_limit + kMinRead;
      if (in_.size() < limit) in_.resize(std::min(in_.size() * 2, limit));
    } else if (in_.size() < kBodyBuffer && LargeBodyPending()) {
      in_.resize(kBodyBuffer);
    }
    socket_.async_read_some(
        asio::buffer(in_.data() + end_, in_.size() - end_),
        [self = shared_from_this()](error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  bool LargeBodyPending() const {
    if (!parser_->is_header_done() || parser_->is_done()) return false;
    auto remaining = parser_->content_length_remaining();
    return !remaining || *remaining > kInitialBuffer;
  }

  void OnRead(error_code ec, size_t n) {
    end_ += n;
    if (ec) {
      // The peer closed or the connection broke. A request whose head arrived
      // still reaches its handler, marked as cut short; there is nobody left
      // to read its reply.
      if (parser_->is_header_done() && !parser_->is_done()) {
        request_.body_ok = false;
        close_after_ = true;
        Dispatch();
      } else {
        Close();
      }
      return;
    }
    Process();
  }

  // Parses what the buffer holds: dispatches a complete request, or reads more.
  // A reply that is written at once leads straight back here for the next
  // pipelined request; that re-entry only marks another round of the outer
  // call's loop, so thousands of pipelined requests do not deepen the stack.
  void Process() {
    if (processing_) {
      again_ = true;
      return;
    }
    processing_ = true;
    do {
      again_ = false;
      ProcessBuffered();
    } while (again_);
    processing_ = false;
  }

  void ProcessBuffered() {
    for (;;) {
      if (begin_ == end_) return DoRead();
      error_code ec;
      size_t used = parser_->put(asio::buffer(in_.data() + begin_, end_ - begin_), ec);
      begin_ += used;
      if (ec == http::error::need_more) return DoRead();
      if (ec) return ParseError(ec);
      if (parser_->is_done()) {
        ShrinkBuffer();
        return Dispatch();
      }
      if (parser_->expect_continue && parser_->http_version >= 11 && !continue_sent_) {
        continue_sent_ = true;
        return SendRaw("HTTP/1.1 100 Continue\r\n\r\n", false);
      }
      if (used == 0) return DoRead();
    }
  }

  void ShrinkBuffer() {
    if (in_.size() > kInitialBuffer && end_ - begin_ <= kInitialBuffer) {
      std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      in_.resize(kInitialBuffer);
      in_.shrink_to_fit();
    }
  }

  void ParseError(error_code ec) {
    if (parser_->is_header_done()) {
      // A body that breaks off (bad chunk framing): its handler learns of it
      // and its reply goes out before the connection closes.
      request_.body_ok = false;
      close_after_ = true;
      return Dispatch();
    }
    int status = ec == http::error::header_limit ? 431 : 400;
    SendRaw(PlainReply(status), true);
  }

  void Dispatch() {
    continue_sent_ = false;
    if (parser_->is_header_done() && !parser_->keep_alive()) close_after_ = true;
    http_version_ = parser_->is_header_done() ? parser_->http_version : 11;
    head_request_ = request_.method == "HEAD";
    state_->in_flight.fetch_add(1);
    if (state_->stopping.load()) {
      state_->in_flight.fetch_sub(1);
      return Close();
    }
    ++mailbox_->awaiting;
    serving = this;
    state_->router->Serve(request_,
                          [self = shared_from_this()](Response r) { self->OnReply(std::move(r)); });
    serving = nullptr;
    if (inline_reply_) {
      Response r = std::move(*inline_reply_);
      inline_reply_.reset();
      WriteResponse(std::move(r));
    }
  }

  // Status line and fields, in the connection's head buffer.
  void BuildHead(const Response& r, size_t body_length) {
    head_.clear();
    fmt::format_to(std::back_inserter(head_), "HTTP/1.1 {} {}\r\n", r.status, StatusText(r.status));
    for (const Header& h : r.headers) {
      // Lengths are the transport's; line breaks would split the reply.
      if (EqualFoldASCII(h.name, "Content-Length") || EqualFoldASCII(h.name, "Connection"))
        continue;
      if (h.name.find_first_of("\r\n:") != std::string::npos ||
          h.value.find_first_of("\r\n") != std::string::npos) {
        continue;
      }
      head_ += h.name;
      head_ += ": ";
      head_ += h.value;
      head_ += "\r\n";
    }
    head_ += "Date: ";
    head_ += HttpDate();
    head_ += "\r\n";
    // A HEAD reply states the length of the body a GET would get; when the
    // handler made none, it states nothing, as a standard server does.
    if (BodyAllowed(r.status) && !(head_request_ && body_length == 0)) {
      fmt::format_to(std::back_inserter(head_), "Content-Length: {}\r\n", body_length);
    }
    if (close_after_) {
      head_ += "Connection: close\r\n";
    } else if (http_version_ < 11) {
      head_ += "Connection: keep-alive\r\n";
    }
    head_ += "\r\n";
  }

  void WriteResponse(Response r) {
    state_->in_flight.fetch_sub(1);
    --mailbox_->awaiting;
    response_ = std::move(r);
    if (response_.status == 0) response_.status = 200;
    const std::string* shared = response_.shared_body.get();
    size_t length = response_.body.size() + (shared ? shared->size() : 0);
    BuildHead(response_, length);
    out_.clear();
    out_.push_back(asio::buffer(head_));
    if (!head_request_ && BodyAllowed(response_.status) && length > 0) {
      if (length <= kCopyBody) {
        head_ += response_.body;
        if (shared) head_ += *shared;
        out_[0] = asio::buffer(head_);
      } else {
        if (!response_.body.empty()) out_.push_back(asio::buffer(response_.body));
        if (shared && !shared->empty()) out_.push_back(asio::buffer(*shared));
      }
    }
    WriteOut();
  }

  // Writes out_ now as far as the socket takes it, the rest through the loop.
  void WriteOut() {
    error_code ec;
    size_t n = socket_.write_some(out_, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      return WriteFailed(ec);
    }
    if (ec) n = 0;
    Consume(n);
    if (out_.empty()) return AfterWrite();
    asio::async_write(socket_, out_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->WriteFailed(ec);
      self->AfterWrite();
    });
  }

  // Tells the reply's handler, when it asked, then gives up the connection.
  void WriteFailed(const error_code& ec) {
    if (response_.on_write_error) response_.on_write_error(text::LowerFirst(ec.message()));
    Close();
  }

  void Consume(size_t n) {
    size_t i = 0;
    while (i < out_.size() && n >= out_[i].size()) n -= out_[i++].size();
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(i));
    if (!out_.empty()) out_[0] += n;
  }

  void AfterWrite() {
    response_ = Response();
    if (close_after_) return CloseAfterReply();
    NewMessage();
    Process();
  }

  // Writes bytes the transport makes itself: a 100 Continue (then parsing goes
  // on) or an error reply (then the connection closes).
  void SendRaw(std::string bytes, bool close) {
    raw_ = std::move(bytes);
    asio::async_write(socket_, asio::buffer(raw_),
                      [self = shared_from_this(), close](error_code ec, size_t) {
                        if (ec) return self->Close();
                        if (close) return self->CloseAfterReply();
                        self->Process();
                      });
  }

  // Ends our side, then reads and drops what the peer still sends until it
  // closes too, so that unread input does not turn the close into a reset
  // that could destroy the reply before the peer reads it.
  void CloseAfterReply() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    drained_ = 0;
    Drain();
  }

  void Drain() {
    in_.resize(kInitialBuffer);
    socket_.async_read_some(asio::buffer(in_),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kMaxDrain) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    error_code ec;
    socket_.close(ec);
  }

  tcp::socket socket_;
  asio::io_context::executor_type loop_;
  ReplyMailbox* mailbox_ = nullptr;  // of loop_; lives as long as the loop
  std::shared_ptr<SharedState> state_;
  std::vector<char> in_;  // read buffer: unparsed input lies in [begin_, end_)
  size_t begin_ = 0, end_ = 0;
  std::optional<RequestParser> parser_;
  Request request_;
  std::optional<Response> inline_reply_;
  Response response_;  // the reply being written; owns the body buffers
  std::string head_;
  std::string raw_;
  std::vector<asio::const_buffer> out_;
  bool close_after_ = false;
  bool head_request_ = false;
  bool continue_sent_ = false;
  bool processing_ = false;  // inside Process
  bool again_ = false;       // Process was asked to run again meanwhile
  int http_version_ = 11;
  size_t drained_ = 0;
};

void ReplyMailbox::Push(asio::io_context::executor_type loop, std::shared_ptr<Session> session,
                        Response r) {
  bool post;
  {
    std::lock_guard lock(mu_);
    items_.emplace_back(std::move(session), std::move(r));
    post = !scheduled_;
    scheduled_ = true;
  }
  ready.store(true, std::memory_order_release);
  if (post) asio::post(loop, [this] { Deliver(); });
}

void ReplyMailbox::Deliver() {
  std::vector<std::pair<std::shared_ptr<Session>, Response>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(items_);
    scheduled_ = false;
    ready.store(false, std::memory_order_relaxed);
  }
  for (auto& [session, response] : batch) session->WriteResponse(std::move(response));
}

}  // namespace

void RunLoop(asio::io_context& loop) {
  ReplyMailbox& mailbox =
      asio::use_service<ReplyMailbox>(static_cast<asio::execution_context&>(loop));
  while (!loop.stopped()) {
    loop.poll();
    // Requests wait for the ring worker, whose replies come within
    // microseconds: waiting for them awake is cheaper than sleeping in epoll
    // and being woken (measured: a context switch per request otherwise).
    if (mailbox.awaiting > 0) {
      if (SpinWait(mailbox.ready, kReplySpin)) continue;
    }
    loop.run_one();
  }
}

std::string_view HttpDate() {
  thread_local std::time_t last = 0;
  thread_local char text[40];
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return text;
}

void StartSession(tcp::socket socket, std::shared_ptr<SharedState> state) {
  std::make_shared<Session>(std::move(socket), std::move(state))->Start();
}

}  // namespace vesk::http
