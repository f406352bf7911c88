// The blackboard's log on a NATS JetStream cluster: one replicated stream of
// posts whose sequence numbers are the post indices (index = sequence - 1), and
// a second stream of objects, each object under subjects of its own id.
//
// The posts stream `<stream>` (subject `<stream>.posts`) holds at most the ring
// size of posts and discards the oldest; the objects stream `<stream>-objects`
// (subjects `<stream>.obj.<id>.<chunk>`) holds at most the object store's
// target of bytes and discards the oldest. Objects larger than the cluster's
// largest message travel in chunks; chunk 0, written last, names the number of
// chunks, so an object is visible only once whole, and an object whose older
// chunks were discarded reads as absent. The blackboard's epoch is the posts
// stream's creation time, so every server stamps posts from the same moment.
//
// Appends are acknowledged only once the stream has stored them (on a quorum
// of its replicas); an append whose acknowledgement times out (a node lost, a
// leader being elected) is sent again under the same message id, which the
// stream stores once, until `timeout` has passed.
//
// Threads: every method may be called from any thread. Append's `done` and
// Follow's `deliver` run on the client library's threads: `deliver` on one
// thread, in index order; both must not block for long.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/shared_log.h"

namespace vesk::cluster {

struct JetStreamOptions {
  // One or more nats:// (or tls://) URLs, comma-separated; a URL may carry a
  // user and password or a token ("nats://user:pass@host:4222",
  // "tls://token@host:4222"), which no log line or error shows.
  std::string urls;
  std::string creds_file;  // a NATS credentials file (JWT and seed); "" for none
  std::string ca_file;     // PEM CAs the servers are checked against: TLS on
  std::string cert_file;   // PEM client certificate chain (with key_file), for mutual TLS
  std::string key_file;
  std::string stream = "vesk";  // letters, digits, "-" and "_" only
  int64_t replicas = 0;         // 0: 3 where the cluster can place them (3 nodes or more), else 1
  int64_t max_posts = 8192;     // posts the stream keeps (at least 1)
  int64_t object_bytes = int64_t{16} << 30;  // bytes the objects stream keeps
  std::chrono::milliseconds timeout{30000};  // opening, one append, one request
};

// `urls` with the user information of every URL (a user and password, or a
// token) shown as "***".
std::string RedactURLs(std::string_view urls);

// One post as the stream delivers it: idx is the stream sequence - 1, time_ns
// when the stream stored it.
using StreamedPost = server::LoggedPost;

// What the posts stream holds: indices first .. next-1.
struct LogBounds {
  int64_t first = 0;
  int64_t next = 0;
};

class JetStreamLog final : public server::SharedLog {
 public:
  using AppendDone = std::function<void(Result<int64_t>)>;

  // Connects (the URLs tried in turn, reconnecting for ever afterwards), then
  // creates both streams or binds to them as they are, all within
  // `options.timeout`. Fails with a message that names the URLs or the stream
  // and the NATS server's reason: at once when JetStream is off on the server
  // or for the account, or a single server has no room for a stream; after a
  // few seconds when a cluster's nodes have no room for it; at the time-out
  // when the servers cannot be reached or elect no leader.
  static Result<std::unique_ptr<JetStreamLog>> Open(const JetStreamOptions& options);

  ~JetStreamLog() override;  // stops following, waits for nothing else, closes
  JetStreamLog(const JetStreamLog&) = delete;
  JetStreamLog& operator=(const JetStreamLog&) = delete;

  // The posts stream's creation time, nanoseconds since 1970 (UTC).
  int64_t EpochNs() const override;
  // The replicas of the posts stream and the posts it keeps, as the cluster has them.
  int64_t Replicas() const;
  int64_t MaxPosts() const;

  // Appends `wire` as the next post; `done` gets its index once the stream
  // acknowledged it, or the error. Exactly one call of `done`.
  void Append(std::string wire, AppendDone done) override;
  Result<int64_t> AppendBlocking(std::string wire);

  Result<LogBounds> Bounds();

  // Delivers every post from index `from` on (a negative `from`, or one
  // older than the stream holds: from the oldest held), in index order, now
  // and as they are appended, until the log is destroyed. Once only.
  Status Follow(int64_t from, std::function<void(StreamedPost)> deliver) override;

  // Stores an object; success once every chunk is acknowledged.
  Status PutObject(std::string_view id, std::string_view bytes);
  void PutObjectAsync(std::string id, std::shared_ptr<const std::string> bytes,
                      Stored done) override;
  // The bytes of object `id`, nullopt when the stream does not hold it whole.
  Result<std::optional<std::string>> GetObject(std::string_view id) override;

  struct State;

 private:
  explicit JetStreamLog(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// True for a stream name the log accepts.
bool ValidStreamName(std::string_view name);

}  // namespace vesk::cluster
