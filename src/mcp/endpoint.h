// The MCP server itself, apart from its transports: the lifecycle
// (initialize, version negotiation), ping, logging/setLevel, the tools, the
// resources and their subscriptions, for any number of sessions over one
// blackboard.
//
// Protocol versions: 2025-03-26, 2025-06-18 and 2025-11-25. A client's
// initialize is answered with its version when it is one of these, else with
// the newest.
//
// Resources: vesk://board (length and oldest index, JSON) and the template
// vesk://posts/{index} (one post, JSON, as the read tool gives it). A
// subscription to vesk://board brings notifications/resources/updated when
// posts are written: the endpoint watches the blackboard with one long poll,
// whatever the number of subscribers, and tells each subscriber at most four
// times a second. A subscription to any other URI is accepted and never
// notified (posts never change once written).
//
// Threads: Handle and Close may be called from any thread, for any sessions
// at once; answers and notifications are sent from whichever thread the
// blackboard answered on, or the scheduler's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "mcp/board.h"
#include "mcp/json_rpc.h"

namespace vesk::mcp {

inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};
// Whether the endpoint speaks `version`.
bool SupportedVersion(std::string_view version);

// What a session sends the client unasked: one JSON-RPC notification text.
// False when it could not be sent now (the HTTP client has no open stream).
using Notify = std::function<bool(const std::string& text)>;

class Session {
 public:
  explicit Session(std::string id = "") : id(std::move(id)) {}

  const std::string id;  // HTTP: the Mcp-Session-Id; stdio: ""

  bool Initialized() const { return initialized_.load(); }
  std::string ProtocolVersion() const;
  // Sets how notifications reach the client (null: they cannot for now).
  // Notifications that could not be sent meanwhile go out first, once each.
  void SetNotify(Notify notify);
  // Sends a notification through the current Notify; when there is none or
  // it fails, keeps it (a few, each text once) for the next SetNotify.
  void Send(const std::string& text);

  // When the client last sent something (for expiring idle HTTP sessions).
  std::chrono::steady_clock::time_point LastUsed() const;
  void Touch();

 private:
  friend class Endpoint;
  std::atomic<bool> initialized_{false};
  std::atomic<int64_t> last_used_{0};
  mutable std::mutex mu_;         // guards the members below
  std::string protocol_version_;  // negotiated at initialize
  std::string client_name_;       // the default source of its posts
  std::string log_level_ = "info";
  std::set<std::string> subscriptions_;
  Notify notify_;
  std::vector<std::string> missed_;  // notifications still to send, at most kMaxMissed
};

struct EndpointOptions {
  // mcp.max-text-bytes is read here at every tool call; null: the defaults.
  config::ConfigSource settings;
  // The source of posts whose client gave none and whose session has no client name.
  std::string default_source = "vesk-mcp";
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  static std::shared_ptr<Endpoint> New(BoardPtr board, EndpointOptions options = {});

  // Handles one well-formed message of `session`. A request's response text
  // goes to `answer` (once, maybe on another thread); a notification or a
  // response gets "" (at once). Requests other than initialize and ping
  // before initialize get an error.
  void Handle(const std::shared_ptr<Session>& session, Message message,
              std::function<void(std::string)> answer);

  // The session has ended: its subscriptions go.
  void Close(const std::shared_ptr<Session>& session);

  const BoardPtr& board() const { return board_; }

 private:
  Endpoint(BoardPtr board, EndpointOptions options);
  void Request(const std::shared_ptr<Session>& s, Message& m,
               std::function<void(std::string)> answer);
  void Initialize(Session& s, const boost::json::object& params, const boost::json::value& id,
                  std::function<void(std::string)> answer);
  void ReadResource(std::string uri, const boost::json::value& id,
                    std::function<void(std::string)> answer);
  // Records the subscription; `done` once a watcher of the board follows
  // every post written from now on.
  void Subscribe(const std::shared_ptr<Session>& s, const std::string& uri, bool on,
                 std::function<void()> done);
  // The watcher of the blackboard for vesk://board subscribers.
  void Watch(int64_t from);
  void Notify();
  int64_t MaxTextBytes() const;

  const BoardPtr board_;
  const EndpointOptions options_;
  std::mutex mu_;  // guards the members below
  std::set<std::weak_ptr<Session>, std::owner_less<std::weak_ptr<Session>>> board_watchers_;
  bool watching_ = false;  // a long poll of the watcher is under way or scheduled
};

}  // namespace vesk::mcp
