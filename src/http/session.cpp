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
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "base/spin_wait.h"
#include "base/text.h"

namespace vesk::http {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using boost::beast::string_view;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// The read buffer starts small and doubles only when a read fills it, so that
// a connection holds memory in proportion to what its client really sends.
constexpr size_t kInitialBuffer = 4 * 1024;
constexpr size_t kBodyBuffer = 256 * 1024;  // largest read size while a body streams in
constexpr size_t kMinRead = 1024;
// Request strings longer than this are released after their request.
constexpr size_t kKeepString = 16 * 1024;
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

bool IsChunked(std::string_view coding) {
  while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
    coding.remove_suffix(1);
  while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
    coding.remove_prefix(1);
  }
  return EqualFoldASCII(coding, "chunked");
}

// Whether a Transfer-Encoding value names a coding other than chunked.
bool UnknownCoding(std::string_view value) {
  for (;;) {
    size_t comma = value.find(',');
    if (!IsChunked(value.substr(0, comma))) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// Parses one request into the connection's Request. A request the transport
// refuses itself stops the parse with `refusal` set to its status: 431 (too
// many fields), 400 (Host missing or repeated), 501 (a transfer coding other
// than chunked), 413 (a body above its limit).
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(Request& request, uint32_t header_limit, const Limits& limits)
      : req_(request), limits_(limits) {
    this->header_limit(header_limit);
    body_limit(boost::none);
    eager(true);
  }
  int http_version = 11;
  bool expect_continue = false;
  int refusal = 0;

 private:
  void on_request_impl(http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    http_version = version;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field f, string_view name, string_view value, error_code& ec) override {
    if (req_.headers.size() >= limits_.max_header_fields) return Refuse(431, ec);
    req_.headers.push_back({std::string(name), std::string(value)});
    if (f == http::field::expect && EqualFoldASCII(value, "100-continue")) expect_continue = true;
    if (f == http::field::host) ++hosts_;
    if (f == http::field::transfer_encoding && UnknownCoding(value)) unknown_coding_ = true;
  }
  void on_header_impl(error_code& ec) override {
    if (hosts_ > 1 || (hosts_ == 0 && http_version >= 11)) return Refuse(400, ec);
    if (unknown_coding_) return Refuse(501, ec);
    if (limits_.body_limit) limit_ = limits_.body_limit(req_);
    // Refused before any of the body is read, and before a 100 Continue.
    auto length = content_length();
    if (length && limit_ > 0 && *length > limit_) return Refuse(413, ec);
  }
  void on_body_init_impl(const boost::optional<uint64_t>& length, error_code&) override {
    if (length) req_.body.reserve(static_cast<size_t>(std::min(*length, kMaxReserve)));
  }
  size_t on_body_impl(string_view body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, string_view body, error_code& ec) override {
    if (limit_ > 0 && req_.body.size() + body.size() > limit_) {
      Refuse(413, ec);
      return 0;
    }
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  void Refuse(int status, error_code& ec) {
    refusal = status;
    ec = http::error::bad_field;
  }

  Request& req_;
  const Limits& limits_;
  int hosts_ = 0;
  bool unknown_coding_ = false;
  uint64_t limit_ = 0;  // of this request's body; 0 means none
};

// Replies the transport makes itself when a request cannot be parsed: the
// standard plain-text error reply, as the application's handlers send it.
std::string PlainReply(int status) {
  std::string text = fmt::format("{} {}", status, StatusText(status));
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: {}\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}\n",
      text, HttpDate(), text.size() + 1, text);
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
    std::vector<std::pair<std::shared_ptr<Session>, Response>> dropped;
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(items_);
  }
  void Deliver();

  std::mutex mu_;  // guards items_ and scheduled_
  std::vector<std::pair<std::shared_ptr<Session>, Response>> items_;
  bool scheduled_ = false;  // a delivery is posted and has not started yet
  bool closed_ = false;     // the loop is shut down: replies are dropped
};

// The writing end of one streamed reply. Producers queue bytes here from any
// thread; the session takes them on its I/O thread, one write at a time.
class StreamSink final : public BodyWriter {
 public:
  StreamSink(std::weak_ptr<Session> session, asio::io_context::executor_type loop,
             std::shared_ptr<SharedState> state)
      : session_(std::move(session)), loop_(loop), state_(std::move(state)) {}

  bool Write(std::string bytes) override {
    std::lock_guard lock(mu_);
    if (!open_ || finishing_) return false;
    pending_ += bytes;
    Schedule();
    return true;
  }

  void OnDrained(std::function<void(bool)> ready) override {
    {
      std::lock_guard lock(mu_);
      if (open_) {
        drained_ = std::move(ready);
        Schedule();
        return;
      }
    }
    ready(false);
  }

  void Finish() override {
    std::lock_guard lock(mu_);
    if (!open_ || finishing_) return;
    finishing_ = true;
    Schedule();
  }

  // Session side, on its I/O thread: the bytes queued so far; when none are,
  // also the waiting drained callback and whether the body is finished.
  void Take(std::string& bytes, std::function<void(bool)>& ready, bool& finish) {
    std::lock_guard lock(mu_);
    scheduled_ = false;
    bytes.swap(pending_);
    pending_.clear();
    if (bytes.empty()) {
      ready = std::move(drained_);
      drained_ = nullptr;
      finish = finishing_;
    }
  }

  // The connection is gone (or the body is over): writes fail from now on and
  // a waiting drained callback hears so.
  void Detach() {
    std::function<void(bool)> ready;
    {
      std::lock_guard lock(mu_);
      open_ = false;
      ready = std::move(drained_);
      drained_ = nullptr;
      pending_.clear();
    }
    if (ready) ready(false);
  }

 private:
  void Schedule();  // mu_ held

  std::weak_ptr<Session> session_;
  asio::io_context::executor_type loop_;
  std::shared_ptr<SharedState> state_;
  std::mutex mu_;  // guards everything below
  std::string pending_;
  std::function<void(bool)> drained_;
  bool open_ = true;
  bool finishing_ = false;
  bool scheduled_ = false;  // a FlushStream is posted and has not taken pending_ yet
};

class Session : public std::enable_shared_from_this<Session> {
  friend class ReplyMailbox;  // delivers replies through WriteResponse
  friend class StreamSink;    // flushes its bytes through FlushStream

 public:
  Session(tcp::socket socket, std::shared_ptr<SharedState> state, std::shared_ptr<void> loop_owner)
      : loop_owner_(std::move(loop_owner)),
        socket_(std::move(socket)),
        // The listener accepts every connection into one of its loops.
        loop_(*socket_.get_executor().target<asio::io_context::executor_type>()),
        state_(std::move(state)),
        timer_(loop_),
        in_(kInitialBuffer) {
    if (state_->connections) state_->connections->fetch_add(1, std::memory_order_relaxed);
    if ((tls_context_ = state_->TlsContext())) {
      tls_ = std::make_unique<ssl::stream<tcp::socket&>>(socket_, *tls_context_);
    }
  }
  ~Session() {
    if (stream_) stream_->Detach();
    if (state_->connections) state_->connections->fetch_sub(1, std::memory_order_relaxed);
  }

  void Start() {
    mailbox_ =
        &asio::use_service<ReplyMailbox>(static_cast<asio::execution_context&>(loop_.context()));
    error_code ec;
    socket_.non_blocking(true, ec);
    if (tls_) {
      // The handshake must end within the time a request head may take.
      SetPhase(Phase::kHead);
      tls_->async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
        if (ec || self->expired_ != Phase::kBusy) return self->Close();
        self->NewMessage();
        self->DoRead();
      });
      return;
    }
    NewMessage();
    DoRead();
  }

  // The request being served gives up the loop's short wait for its reply.
  void ReplyLater() {
    if (!awaited_) return;
    awaited_ = false;
    --mailbox_->awaiting;
    state_->in_flight.fetch_sub(1);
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
  // Reads and writes go through TLS when the server speaks it.
  template <class Buffers, class Handler>
  void ReadSome(const Buffers& buffers, Handler&& handler) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Handler>(handler));
    socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  void WriteAll(const Buffers& buffers, Handler&& handler) {
    if (tls_) return asio::async_write(*tls_, buffers, std::forward<Handler>(handler));
    asio::async_write(socket_, buffers, std::forward<Handler>(handler));
  }

  // Ends our side of the connection after the last reply: a TLS close_notify
  // (then the connection closes, whatever the peer does), or a TCP half-close
  // followed by the drain. The drain phase's time-out bounds both.
  void EndOurSide() {
    SetPhase(Phase::kDrain);
    if (tls_) {
      tls_->async_shutdown([self = shared_from_this()](error_code) { self->Close(); });
      return;
    }
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    drained_ = 0;
    Drain();
  }

  static void Release(std::string& s, size_t keep) {
    if (s.capacity() > keep) {
      std::string().swap(s);
    } else {
      s.clear();
    }
  }

  void NewMessage() {
    Release(request_.method, kKeepString);
    Release(request_.target, kKeepString);
    Release(request_.path, kKeepString);
    Release(request_.raw_query, kKeepString);
    request_.headers.clear();
    request_.path_values.clear();
    Release(request_.body, kKeepBody);
    request_.body_ok = true;
    parser_.emplace(request_, state_->header_limit, state_->limits);
    screened_ = false;
    SetPhase(Phase::kIdle);
  }

  // Waits for the client's next bytes, within the time-out of what is due.
  void DoRead() {
    if (!parser_->got_some() && begin_ == end_) {
      if (phase_ != Phase::kIdle) SetPhase(Phase::kIdle);
    } else if (!parser_->is_header_done()) {
      if (phase_ != Phase::kHead) SetPhase(Phase::kHead);  // from its first byte on
    } else {
      SetPhase(Phase::kBody);  // anew at every step forward
    }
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
    } else if (last_read_full_ && in_.size() < kBodyBuffer && parser_->is_header_done()) {
      // A body that arrives faster than it is read: larger reads.
      in_.resize(std::min(in_.size() * 2, kBodyBuffer));
    }
    reading_ = true;
    ReadSome(asio::buffer(in_.data() + end_, in_.size() - end_),
             [self = shared_from_this()](error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(error_code ec, size_t n) {
    reading_ = false;
    if (expired_ != Phase::kBusy) {
      // The time-out cut this read short: a late head learns why.
      if (expired_ == Phase::kHead) SendRefusal(408);
      return;
    }
    last_read_full_ = n > 0 && end_ + n == in_.size();
    end_ += n;
    if (stream_) return OnStreamRead(ec);
    if (drain_on_read_) {
      drained_ += n;
      if (ec || drained_ > kMaxDrain) return Close();
      return Drain();
    }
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
      try {
        ProcessBuffered();
      } catch (const std::bad_alloc&) {
        // The memory for this request ran out: it fails, the process goes on.
        processing_ = false;
        return OutOfMemory();
      }
    } while (again_);
    processing_ = false;
  }

  void OutOfMemory() {
    std::string().swap(request_.body);
    request_.headers = {};
    std::vector<char>().swap(in_);
    begin_ = end_ = 0;
    SendRefusal(503);
  }

  void ProcessBuffered() {
    for (;;) {
      if (begin_ == end_) return DoRead();
      error_code ec;
      size_t used = parser_->put(asio::buffer(in_.data() + begin_, end_ - begin_), ec);
      begin_ += used;
      if (parser_->refusal != 0) return SendRefusal(parser_->refusal);
      if (parser_->is_header_done() && !screened_) {
        screened_ = true;
        if (state_->screen) {
          if (std::optional<Response> refused = state_->screen(request_)) {
            return Refuse(std::move(*refused));
          }
        }
      }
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

  // Answers the request without the router, then closes.
  void Refuse(Response r) {
    if (state_->refused) state_->refused(r.status);
    close_after_ = true;
    http_version_ = parser_->http_version;
    head_request_ = request_.method == "HEAD";
    SetPhase(Phase::kBusy);
    state_->in_flight.fetch_add(1);
    ++mailbox_->awaiting;
    awaited_ = true;
    WriteResponse(std::move(r));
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
    SendRefusal(status);
  }

  void Dispatch() {
    SetPhase(Phase::kBusy);  // a pending or streaming reply is never timed out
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
    awaited_ = true;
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
  void BuildHead(const Response& r, size_t body_length, bool streamed = false) {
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
    if (streamed) {
      if (http_version_ >= 11) head_ += "Transfer-Encoding: chunked\r\n";
    } else if (BodyAllowed(r.status) && !(head_request_ && body_length == 0)) {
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
    if (awaited_) {
      state_->in_flight.fetch_sub(1);
      --mailbox_->awaiting;
    }
    awaited_ = false;
    response_ = std::move(r);
    if (response_.status == 0) response_.status = 200;
    if (response_.stream) return WriteStreamHead();
    const std::string_view tail = response_.TailBody();
    size_t length = response_.body.size() + tail.size();
    BuildHead(response_, length);
    out_.clear();
    out_.push_back(asio::buffer(head_));
    if (!head_request_ && BodyAllowed(response_.status) && length > 0) {
      if (length <= kCopyBody) {
        head_ += response_.body;
        head_ += tail;
        out_[0] = asio::buffer(head_);
      } else {
        if (!response_.body.empty()) out_.push_back(asio::buffer(response_.body));
        if (!tail.empty()) out_.push_back(asio::buffer(tail.data(), tail.size()));
      }
    }
    WriteOut();
  }

  // Writes out_ now as far as the socket takes it, the rest through the loop.
  void WriteOut() {
    error_code ec;
    // TLS records are written through the loop; a plain socket takes what
    // it can at once.
    size_t n = tls_ ? 0 : socket_.write_some(out_, ec);
    if (tls_) ec = asio::error::would_block;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      return WriteFailed(ec);
    }
    if (ec) n = 0;
    Consume(n);
    if (out_.empty()) return AfterWrite();
    WriteAll(out_, [self = shared_from_this()](error_code ec, size_t) {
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

  // A streamed reply: the head now, then the body as its producer writes it.
  // A peer that cannot take chunks learns where the body ends by the close.
  void WriteStreamHead() {
    if (http_version_ < 11) close_after_ = true;
    BuildHead(response_, 0, true);
    out_.clear();
    out_.push_back(asio::buffer(head_));
    if (head_request_) return WriteOut();
    WriteAll(out_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->Close();
      self->StartStream();
    });
  }

  void StartStream() {
    auto produce = std::move(response_.stream);
    response_ = Response();
    stream_ = std::make_shared<StreamSink>(weak_from_this(), loop_, state_);
    // While the body streams, a read watches for the peer going away. Input
    // that arrives meanwhile (a pipelined request) waits for the stream's end.
    if (!reading_ && begin_ == end_) StreamRead();
    produce(stream_);
  }

  void StreamRead() {
    if (in_.size() - end_ < kMinRead) return;
    reading_ = true;
    ReadSome(asio::buffer(in_.data() + end_, in_.size() - end_),
             [self = shared_from_this()](error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnStreamRead(error_code ec) {
    if (ec) return StreamBroken();
    if (begin_ == end_) StreamRead();
  }

  // Sends what the producer queued, one write at a time, and tells it when
  // all has gone out.
  void FlushStream() {
    if (!stream_ || stream_writing_) return;
    std::string bytes;
    std::function<void(bool)> ready;
    bool finish = false;
    stream_->Take(bytes, ready, finish);
    if (!bytes.empty()) {
      stream_out_.clear();
      if (http_version_ >= 11)
        fmt::format_to(std::back_inserter(stream_out_), "{:x}\r\n", bytes.size());
      stream_out_ += bytes;
      if (http_version_ >= 11) stream_out_ += "\r\n";
      return WriteStream();
    }
    if (ready) ready(true);
    if (finish && stream_) {
      stream_out_ = http_version_ >= 11 ? "0\r\n\r\n" : "";
      finishing_stream_ = true;
      return WriteStream();
    }
  }

  void WriteStream() {
    stream_writing_ = true;
    WriteAll(asio::buffer(stream_out_), [self = shared_from_this()](error_code ec, size_t) {
      self->stream_writing_ = false;
      if (ec) return self->StreamBroken();
      if (self->finishing_stream_) return self->EndStream();
      self->FlushStream();
    });
  }

  void StreamBroken() {
    if (stream_) stream_->Detach();
    stream_.reset();
    Close();
  }

  // The body is complete: on with the next request, or close.
  void EndStream() {
    finishing_stream_ = false;
    stream_->Detach();
    stream_.reset();
    if (close_after_) {
      // A TLS connection is closed at once: a pending read cannot share it
      // with the close_notify.
      if (tls_) return Close();
      error_code ec;
      socket_.shutdown(tcp::socket::shutdown_send, ec);
      if (ec) return Close();
      drained_ = 0;
      if (reading_) {
        drain_on_read_ = true;  // the pending read carries on draining
        return;
      }
      return Drain();
    }
    NewMessage();
    if (!reading_) Process();  // else the pending read goes on parsing
  }

  // The transport's own error reply to a request it will not route; the
  // connection closes after it.
  void SendRefusal(int status) {
    if (state_->refused) state_->refused(status);
    SendRaw(PlainReply(status), true);
  }

  // Writes bytes the transport makes itself: a 100 Continue (then parsing goes
  // on) or an error reply (then the connection closes).
  void SendRaw(std::string bytes, bool close) {
    SetPhase(Phase::kBusy);
    raw_ = std::move(bytes);
    WriteAll(asio::buffer(raw_), [self = shared_from_this(), close](error_code ec, size_t) {
      if (ec) return self->Close();
      if (close) return self->CloseAfterReply();
      self->Process();
    });
  }

  // Ends our side, then reads and drops what the peer still sends until it
  // closes too, so that unread input does not turn the close into a reset
  // that could destroy the reply before the peer reads it.
  void CloseAfterReply() { EndOurSide(); }

  void Drain() {
    in_.resize(kInitialBuffer);
    ReadSome(asio::buffer(in_), [self = shared_from_this()](error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kMaxDrain) return self->Close();
      self->Drain();
    });
  }

  void Close() {
    error_code ec;
    socket_.close(ec);
    timer_.cancel();
  }

  // What the connection waits for, and so which time-out applies.
  enum class Phase {
    kBusy,   // the router or the write: no time-out
    kIdle,   // the next request of a kept-alive connection
    kHead,   // the rest of a request head
    kBody,   // more of a body
    kDrain,  // the peer's close after our last reply
  };

  std::chrono::steady_clock::time_point Deadline() const {
    const Limits& l = state_->limits;
    std::chrono::milliseconds wait{0};  // none
    switch (phase_) {
      case Phase::kIdle:
        wait = l.idle_timeout;
        break;
      case Phase::kHead:
      case Phase::kDrain:
        wait = l.head_timeout;
        break;
      case Phase::kBody:
        wait = l.body_timeout;
        break;
      case Phase::kBusy:
        break;
    }
    if (wait.count() <= 0) return std::chrono::steady_clock::time_point::max();
    return since_ + wait;
  }

  // Enters `phase` now. One timer serves all phases: it is set again only
  // when the new deadline comes before the one it waits for; a later
  // deadline is found when it fires.
  void SetPhase(Phase phase) {
    phase_ = phase;
    if (phase == Phase::kBusy) return;
    since_ = std::chrono::steady_clock::now();
    auto deadline = Deadline();
    if (timer_armed_ && timer_.expiry() <= deadline) return;
    timer_armed_ = true;
    timer_.expires_at(deadline);
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (auto self = weak.lock()) self->OnTimer(ec);
    });
  }

  void OnTimer(error_code ec) {
    if (ec == asio::error::operation_aborted) return;  // set again, or closed
    timer_armed_ = false;
    if (phase_ == Phase::kBusy || !socket_.is_open()) return;
    auto deadline = Deadline();
    if (std::chrono::steady_clock::now() < deadline) {
      timer_armed_ = true;
      timer_.expires_at(deadline);
      timer_.async_wait([weak = weak_from_this()](error_code ec) {
        if (auto self = weak.lock()) self->OnTimer(ec);
      });
      return;
    }
    if (phase_ == Phase::kDrain) return Close();
    expired_ = phase_;
    if (phase_ == Phase::kHead) {
      error_code ignored;
      socket_.cancel(ignored);  // OnRead then sends 408
    } else {
      Close();  // an idle connection, or a body that stopped
    }
  }

  std::shared_ptr<void> loop_owner_;  // first: it goes after the socket and the timer
  tcp::socket socket_;
  // The TLS layer over socket_ when the server speaks TLS, and the context
  // (certificate and key) it was made with, kept while the connection lasts.
  std::shared_ptr<ssl::context> tls_context_;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls_;
  asio::io_context::executor_type loop_;
  ReplyMailbox* mailbox_ = nullptr;  // of loop_; lives as long as the loop
  std::shared_ptr<SharedState> state_;
  asio::steady_timer timer_;
  bool timer_armed_ = false;
  Phase phase_ = Phase::kBusy;
  Phase expired_ = Phase::kBusy;  // the phase whose time ran out; kBusy: none
  std::chrono::steady_clock::time_point since_;
  bool last_read_full_ = false;  // the last read filled the buffer
  bool screened_ = false;        // the screen has seen this request
  std::vector<char> in_;         // read buffer: unparsed input lies in [begin_, end_)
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
  // A streamed reply in progress (Response::stream), and its framed bytes on
  // their way out.
  std::shared_ptr<StreamSink> stream_;
  std::string stream_out_;
  bool stream_writing_ = false;
  bool finishing_stream_ = false;  // stream_out_ holds the body's last chunk
  bool reading_ = false;           // a read of the socket is pending
  bool awaited_ = false;           // the reply due is counted in the mailbox's `awaiting`
  bool drain_on_read_ = false;     // the pending read drains before closing
};

void StreamSink::Schedule() {
  if (scheduled_) return;
  std::lock_guard lock(state_->loops_mu);
  if (state_->loops_gone) return;
  scheduled_ = true;
  asio::post(loop_, [session = session_] {
    if (auto s = session.lock()) s->FlushStream();
  });
}

void ReplyMailbox::Push(asio::io_context::executor_type loop, std::shared_ptr<Session> session,
                        Response r) {
  bool post;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;  // the session and the reply go when this returns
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

void ReplyLater() {
  if (serving) serving->ReplyLater();
}

void StartSession(tcp::socket socket, std::shared_ptr<SharedState> state,
                  std::shared_ptr<void> loop_owner) {
  std::make_shared<Session>(std::move(socket), std::move(state), std::move(loop_owner))->Start();
}

}  // namespace vesk::http
