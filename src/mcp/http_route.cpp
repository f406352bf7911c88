/*
 * Serves the MCP endpoint over HTTP at /mcp: POST carries JSON-RPC messages, GET opens a
 * server-sent event stream for notifications, and DELETE ends a session. Transport keeps sessions_
 * from session id to the Session and its open stream, guarded by mu_; a POSTed initialize without
 * an id creates one through Open, and every other call must name an existing one. A POSTed request
 * is screened, parsed and handed to Endpoint::Handle, whose answer becomes a JSON body or a single
 * SSE event. Attach points a session's Notify at its GET stream, and Ended undoes this, closing
 * the endpoint's watch of the session and finishing the stream.
 */
#include "mcp/http_route.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "mcp/endpoint.h"
#include "mcp/json_rpc.h"

namespace vesk::mcp {
namespace json = boost::json;
namespace {

// JSON-RPC leaves -32000 to -32099 to servers; this code goes with HTTP 404 when a session id is
// unknown or already ended.
constexpr int kSessionNotFound = -32001;

// Sixteen bytes from getrandom, hex-encoded two characters per byte into 32 (bytes 0x0a then 0xff
// give "0aff"); short reads are topped up and EINTR retried, any other failure is fatal.
std::string NewSessionId() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Fatal("mcp: no random bytes for a session id: " + text::ErrnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
  std::string id;
  for (unsigned char b : bytes) fmt::format_to(std::back_inserter(id), "{:02x}", b);
  return id;
}

http::Response JsonReply(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.SetHeader("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// The error carries a null id because it answers before, or instead of, handling a message.
http::Response ErrorReply(int status, int code, std::string_view message) {
  return JsonReply(status, ErrorText(nullptr, code, message));
}

// Whether an Accept header takes `type` ("application/json"): named, or a
// wildcard, or no header at all.
bool Accepts(std::string_view accept, std::string_view type) {
  if (accept.empty()) return true;
  std::string a = text::LowerASCII(std::string(accept));
  return a.find(type) != std::string::npos || a.find("*/*") != std::string::npos ||
         a.find(std::string(type.substr(0, type.find('/'))) + "/*") != std::string::npos;
}

// One SSE event of type message; the blank line ends it.
std::string SseEvent(std::string_view json_text) {
  return fmt::format("event: message\ndata: {}\n\n", json_text);
}

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  Transport(std::shared_ptr<Endpoint> endpoint, config::ConfigSource settings)
      : endpoint_(std::move(endpoint)), settings_(std::move(settings)) {}

  void Post(http::Request& req, http::Reply reply) {
    if (auto refused = Screen(req)) return reply(std::move(*refused));
    const config::Config& c = *settings_();
    // A client must take at least one of the two reply forms.
    if (!Accepts(req.GetHeader("Accept"), "application/json") &&
        !Accepts(req.GetHeader("Accept"), "text/event-stream")) {
      return reply(ErrorReply(406, kServerError,
                              "not acceptable: accept application/json or text/event-stream"));
    }
    if (std::string_view type = req.GetHeader("Content-Type");
        !type.empty() && text::LowerASCII(std::string(type)).rfind("application/json", 0) != 0) {
      return reply(ErrorReply(415, kServerError, "unsupported media type: send application/json"));
    }
    // A limit of 0 or less turns the size check off.
    if (c.McpMaxRequestBytes > 0 && static_cast<int64_t>(req.body.size()) > c.McpMaxRequestBytes) {
      return reply(ErrorReply(413, kInvalidRequest,
                              fmt::format("invalid request: larger than mcp.max-request-bytes ({})",
                                          c.McpMaxRequestBytes)));
    }
    // Checked before parsing so a body that did not arrive whole is not reported as malformed
    // JSON.
    if (!req.body_ok) return reply(ErrorReply(400, kParseError, "parse error: the body broke off"));
    Message m = ParseMessage(req.body);
    if (m.kind == MessageKind::kInvalid) {
      return reply(JsonReply(400, ErrorText(m.id, m.error_code, m.error_text)));
    }
    // A client that takes only text/event-stream gets its answer as one SSE event; any client
    // taking JSON gets a plain JSON body.
    const bool sse_only = !Accepts(req.GetHeader("Accept"), "application/json");
    std::shared_ptr<Session> session;
    std::string_view sid = req.GetHeader("Mcp-Session-Id");
    // Only an initialize request without a session id opens a session; an initialize carrying an
    // id goes to that session, which refuses a second one.
    const bool opening = sid.empty() && m.kind == MessageKind::kRequest && m.method == "initialize";
    if (opening) {
      session = Open(c);
      if (!session) {
        return reply(
            ErrorReply(503, kServerError,
                       fmt::format("too many sessions (mcp.max-sessions {})", c.McpMaxSessions)));
      }
    } else if (sid.empty()) {
      return reply(ErrorReply(400, kServerError,
                              "bad request: Mcp-Session-Id header is required (initialize first)"));
    } else {
      session = Find(sid);
      if (!session) return reply(ErrorReply(404, kSessionNotFound, "session not found"));
    }
    // Notifications and responses from the client get 202 with no body; the endpoint's empty
    // answer is dropped.
    if (m.kind != MessageKind::kRequest) {
      endpoint_->Handle(session, std::move(m), [](std::string) {});
      http::Response accepted;
      accepted.status = 202;
      return reply(std::move(accepted));
    }
    if (m.method == "tools/call") http::ReplyLater();  // wait_for may take its time
    endpoint_->Handle(session, std::move(m),
                      [self = shared_from_this(), session, opening, sse_only,
                       reply = std::move(reply)](std::string answer) {
                        // A failed initialize, such as one without protocolVersion, leaves the
                        // session uninitialized; dropping it keeps such attempts from filling the
                        // session limit.
                        if (opening && !session->Initialized()) self->Drop(session->id);
                        http::Response r = JsonReply(200, std::move(answer));
                        if (sse_only) {
                          r.SetHeader("Content-Type", "text/event-stream");
                          r.SetHeader("Cache-Control", "no-cache");
                          r.body = SseEvent(r.body);
                        }
                        // Every answer names the session, which is how the client learns its id
                        // after initialize.
                        r.SetHeader("Mcp-Session-Id", session->id);
                        reply(std::move(r));
                      });
  }

  void Get(http::Request& req, http::Reply reply) {
    if (auto refused = Screen(req)) return reply(std::move(*refused));
    if (!Accepts(req.GetHeader("Accept"), "text/event-stream")) {
      return reply(ErrorReply(406, kServerError, "not acceptable: accept text/event-stream"));
    }
    std::shared_ptr<Session> session;
    if (auto refused = Known(req, session)) return reply(std::move(*refused));
    // Opening a stream counts as use; while the stream is alive, Open treats the session as in use
    // whatever LastUsed says.
    session->Touch();
    http::Response r;
    r.SetHeader("Content-Type", "text/event-stream");
    r.SetHeader("Cache-Control", "no-cache");
    r.SetHeader("Mcp-Session-Id", session->id);
    // Attach runs only once the stream exists, replacing any earlier stream of the session.
    r.stream = [self = shared_from_this(), session](std::shared_ptr<http::BodyWriter> out) {
      self->Attach(session, std::move(out));
    };
    reply(std::move(r));
  }

  void Delete(http::Request& req, http::Reply reply) {
    if (auto refused = Screen(req)) return reply(std::move(*refused));
    std::shared_ptr<Session> session;
    if (auto refused = Known(req, session)) return reply(std::move(*refused));
    // Drop ends the session's board watch and finishes its GET stream, if any.
    Drop(session->id);
    http::Response r;
    r.status = 200;
    reply(std::move(r));
  }

 private:
  struct Entry {
    std::shared_ptr<Session> session;
    std::shared_ptr<http::BodyWriter> stream;  // the open GET stream, if any
  };

  // Origin and protocol version, for every method.
  std::optional<http::Response> Screen(const http::Request& req) const {
    std::string_view origin = req.GetHeader("Origin");
    if (!origin.empty() &&
        !text::EqualFoldASCII(origin, "http://" + std::string(req.GetHeader("Host")))) {
      return http::Response::Error(403, "forbidden: cross-origin request");
    }
    std::string_view version = req.GetHeader("MCP-Protocol-Version");
    // A missing version header is accepted.
    if (!version.empty() && !SupportedVersion(version)) {
      return ErrorReply(400, kServerError,
                        fmt::format("bad request: unsupported MCP-Protocol-Version {:?} (this "
                                    "server speaks 2025-11-25, 2025-06-18 and 2025-03-26)",
                                    version));
    }
    return std::nullopt;
  }

  // The session named by the request's Mcp-Session-Id, or the refusal.
  std::optional<http::Response> Known(const http::Request& req, std::shared_ptr<Session>& out) {
    std::string_view sid = req.GetHeader("Mcp-Session-Id");
    if (sid.empty()) {
      return ErrorReply(400, kServerError, "bad request: Mcp-Session-Id header is required");
    }
    out = Find(sid);
    if (!out) return ErrorReply(404, kSessionNotFound, "session not found");
    return std::nullopt;
  }

  std::shared_ptr<Session> Find(std::string_view id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(std::string(id));
    return it == sessions_.end() ? nullptr : it->second.session;
  }

  // A new session, once idle ones are expired. At the limit, the session
  // unused longest that has no open stream makes room (clients often leave
  // without ending theirs); null when every session has an open stream.
  std::shared_ptr<Session> Open(const config::Config& c) {
    std::vector<Entry> expired;
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mu_);
      // The idle timeout is seconds as a double; a negative value counts as 0, which expires every
      // session without a live stream that was not used at this very tick.
      auto idle = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(std::max(c.McpSessionIdleTimeout, 0.0)));
      auto now = std::chrono::steady_clock::now();
      auto lru = sessions_.end();
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        Entry& e = it->second;
        // An open stream is a session in use, however quiet.
        bool streaming = e.stream && e.stream->Write(": \n\n");
        if (!streaming && now - e.session->LastUsed() > idle) {
          expired.push_back(std::move(e));
          it = sessions_.erase(it);
          continue;
        }
        if (!streaming &&
            (lru == sessions_.end() || e.session->LastUsed() < lru->second.session->LastUsed())) {
          lru = it;
        }
        ++it;
      }
      // A limit of 0 or less means no limit. With a limit of 2 and both sessions streaming, lru
      // stays at end and the client gets 503.
      if (c.McpMaxSessions > 0 && static_cast<int64_t>(sessions_.size()) >= c.McpMaxSessions) {
        if (lru == sessions_.end()) return nullptr;
        expired.push_back(std::move(lru->second));
        sessions_.erase(lru);
      }
      s = std::make_shared<Session>(NewSessionId());
      s->Touch();
      sessions_[s->id] = Entry{s, nullptr};
    }
    // Ended runs after mu_ is released, since it calls into the Endpoint and finishes streams.
    for (Entry& e : expired) Ended(e);
    return s;
  }

  void Drop(const std::string& id) {
    Entry e;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(id);
      // An unknown or already dropped id does nothing, so Delete and a failed initialize may both
      // reach here harmlessly.
      if (it == sessions_.end()) return;
      e = std::move(it->second);
      sessions_.erase(it);
    }
    Ended(e);
  }

  void Ended(Entry& e) {
    // Clearing Notify first means notifications arriving meanwhile are kept in the session instead
    // of written to the stream being finished.
    e.session->SetNotify(nullptr);
    endpoint_->Close(e.session);
    if (e.stream) e.stream->Finish();
  }

  void Attach(const std::shared_ptr<Session>& session, std::shared_ptr<http::BodyWriter> out) {
    std::shared_ptr<http::BodyWriter> old;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(session->id);
      // The session was dropped between the GET reply and the stream opening, so the new stream is
      // closed at once.
      if (it == sessions_.end()) return out->Finish();  // ended meanwhile
      old = std::exchange(it->second.stream, out);
    }
    // One stream per session: a second GET finishes the first.
    if (old) old->Finish();
    std::weak_ptr<http::BodyWriter> weak = out;
    // The Notify holds the writer weakly, so a finished stream is not kept alive; SetNotify first
    // sends notifications missed while there was no stream.
    session->SetNotify([weak](const std::string& text) {
      auto w = weak.lock();
      return w && w->Write(SseEvent(text));
    });
  }

  const std::shared_ptr<Endpoint> endpoint_;
  const config::ConfigSource settings_;
  std::mutex mu_;  // guards sessions_
  std::map<std::string, Entry> sessions_;
};

}  // namespace

void RegisterRoutes(http::Router& router, std::weak_ptr<const http::Router> self, std::string addr,
                    config::ConfigSource settings) {
  // Without a source the fixed configuration is used; the same source feeds the endpoint's text
  // limit and the transport's request, session and idle limits.
  if (!settings) settings = config::FixedConfig();
  EndpointOptions options;
  options.settings = settings;
  // One Transport serves all three routes, so they share one sessions_ map and one Endpoint over
  // the router's own board.
  auto transport = std::make_shared<Transport>(
      Endpoint::New(NewRouterBoard(std::move(self), std::move(addr)), options), settings);
  router.Handle("POST /mcp", [transport](http::Request& req, http::Reply reply) {
    transport->Post(req, std::move(reply));
  });
  router.Handle("GET /mcp", [transport](http::Request& req, http::Reply reply) {
    transport->Get(req, std::move(reply));
  });
  router.Handle("DELETE /mcp", [transport](http::Request& req, http::Reply reply) {
    transport->Delete(req, std::move(reply));
  });
}

}  // namespace vesk::mcp
