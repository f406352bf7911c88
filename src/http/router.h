// The request router: maps one HTTP request to one response, and knows nothing
// about sockets, so its behaviour is tested without a network.
//
// Patterns are "METHOD /path" with {name} (one non-empty segment) and {name...}
// (the rest of the path) wildcards; a pattern ending in "/" takes its whole
// subtree, and "GET /" takes every GET path that nothing else takes. The most
// specific pattern wins. A GET pattern also answers HEAD (the body is dropped
// by the transport). A path that is not clean is answered 301 to its clean
// form, query kept; a path that matches only with another method gets 405 with
// an Allow header. A handler that sets no content type gets one by content
// sniffing; a handler that sets no status gets 200.
//
// Handlers may answer at once or later from any thread: each calls its Reply
// exactly once. Handle is called before serving starts; Serve from any number
// of threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;     // as sent: path and query
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // the target's query, without "?"
  std::vector<Header> headers;
  std::string body;     // handlers may move it out
  bool body_ok = true;  // false when the body could not be read to its end
  std::vector<std::pair<std::string, std::string>> path_values;  // set by the router

  std::string_view PathValue(std::string_view name) const;
  // The first value of the query parameter, decoded; "" when absent.
  std::string QueryValue(std::string_view name) const;
  // Every value of the query parameter, decoded, in their order; empty when absent.
  std::vector<std::string> QueryValues(std::string_view name) const;
  // Case-insensitive; "" when absent.
  std::string_view GetHeader(std::string_view name) const;
};

// The writing end of a streamed reply body (see Response::stream). The
// connection sends what is written in order, as chunks; a producer that keeps
// writing waits for OnDrained before it writes more, so that no more than one
// piece of its output is ever held for a slow peer.
//
// Threads: every member may be called from any thread.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Queues `bytes` to be sent after everything queued before. False once the
  // connection has gone (nothing more will be sent: the producer should stop)
  // or the body has been finished.
  virtual bool Write(std::string bytes) = 0;
  // Calls `ready(true)` once, on the connection's I/O thread, when everything
  // queued so far has been handed to the socket (soon, when nothing is
  // queued); `ready(false)` when the connection is gone, on whichever thread
  // notices. One call waits at a time: a second replaces the first.
  virtual void OnDrained(std::function<void(bool open)> ready) = 0;
  // Ends the body. The connection then goes on with its next request.
  virtual void Finish() = 0;
};

struct Response {
  int status = 0;  // 0: none written yet, which means 200
  std::vector<Header> headers;
  std::string body;
  // Sent after `body` when set: bytes shared read-only with their owner (no copy).
  std::shared_ptr<const std::string> shared_body;
  // Sent after `body` when `shared_body` is not set: bytes that live as long as
  // the process, such as the files held in the executable (no copy; their pages
  // are read only when sent).
  std::string_view static_body;
  // When set, the body is streamed instead: the status line and headers go out
  // at once with chunked transfer coding (to an HTTP/1.0 peer: the body ends
  // when the connection closes), then `stream` is called on the connection's
  // I/O thread with the writing end; `body` and its tail are not sent.
  // For HEAD only the head goes out and `stream` is never called. A streaming
  // connection is no longer waiting for a reply: nothing times it out.
  std::function<void(std::shared_ptr<BodyWriter>)> stream;
  // Called on an I/O thread with the reason ("broken pipe") when the reply
  // could not be written to the peer, for handlers that must report it.
  std::function<void(const std::string& reason)> on_write_error;

  // The bytes sent after `body`: `shared_body`'s, else `static_body`.
  std::string_view TailBody() const {
    return shared_body ? std::string_view(*shared_body) : static_body;
  }
  void SetHeader(std::string_view name, std::string value);
  std::string_view GetHeader(std::string_view name) const;
  // The standard plain-text error reply: text/plain; charset=utf-8,
  // X-Content-Type-Options: nosniff, body = message and a newline.
  static Response Error(int status, std::string_view message);
  // A redirect to `url` with `status` (301, 302...) as a standard server sends
  // it: a Location header, and for GET and HEAD the content type
  // text/html; charset=utf-8; for GET also a short HTML body linking to `url`.
  static Response Redirect(std::string_view method, std::string_view url, int status);
};

// The standard reason phrase of `status` ("Not Found"); "" when unknown.
std::string_view StatusText(int status);

// The clean form of an absolute path: repeated slashes merged, "." and ".."
// segments resolved, a trailing slash kept; "" becomes "/".
std::string CleanPath(std::string_view path);

// The path of a request target as the router matches it: without the query,
// still %-escaped; for an absolute URL ("http://host/obj") the URL's path.
// "" for a target the router refuses (400).
std::string_view TargetPath(std::string_view target);

using Reply = std::function<void(Response)>;
using Handler = std::function<void(Request&, Reply)>;

// Called by a handler on the thread that serves the request: its reply may be
// long in coming (a read that waits for news), so the connection's I/O thread
// does not stay awake for it as it does for the short hop of other replies.
void ReplyLater();

// What the router tells its observer of each answered request: the pattern that
// took it ("" when none did: 400, 404, 405 and path redirects), the status sent
// (200 for a handler that set none) and the time from Serve to the reply.
struct RequestReport {
  std::string_view pattern;
  int status = 0;
  std::chrono::nanoseconds duration{0};
};
// Called on the thread that replies; must be cheap and thread-safe.
using RequestObserver = std::function<void(const RequestReport&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `handler` for `pattern` ("GET /read/{idx}"). Aborts on a pattern
  // that is malformed or registered twice (a programming error).
  void Handle(std::string_view pattern, Handler handler);

  // Reports every request answered from now on to `observer` (one observer;
  // a later call replaces it). Called before serving starts.
  void Observe(RequestObserver observer);

  // Adds the header `name: value` to every reply from now on, routed or not,
  // unless the handler set that header itself. Called before serving starts.
  void AddHeader(std::string name, std::string value);

  // Answers `request` through `reply`, exactly once. Sets request.path,
  // request.raw_query and request.path_values from request.target and the
  // matched pattern. A target that is not an absolute path (nor an absolute
  // URL), or whose path holds a malformed %-escape, is answered 400.
  // The handler may keep `request` only until it calls its Reply.
  void Serve(Request& request, Reply reply) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::http
