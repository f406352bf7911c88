// A log of posts and objects that several servers share: it gives every post
// its index itself (dense, in the order it stored them) and shows every
// server every post, in index order. A server with a shared log keeps its ring
// as a copy of the log's newest posts and its objects in the log.
//
// Abstract so that the server needs no client library; the real
// implementation is cluster::JetStreamLog (NATS JetStream).
//
// Threads: every method may be called from any thread; the callbacks run on
// the log's own threads and must not block for long.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::server {

// One post as the log delivers it.
struct LoggedPost {
  int64_t idx = 0;      // its index on the blackboard
  int64_t time_ns = 0;  // when the log stored it, nanoseconds since 1970 (UTC)
  std::string wire;     // the bytes appended (the post's compact JSON form)
};

class SharedLog {
 public:
  using Appended = std::function<void(Result<int64_t>)>;
  using Stored = std::function<void(Status)>;

  virtual ~SharedLog() = default;

  // When the blackboard began, nanoseconds since 1970 (UTC): post timestamps
  // count from here on every server.
  virtual int64_t EpochNs() const = 0;

  // Appends a post; `done` gets its index once the log holds it durably, or
  // the error. Exactly one call.
  virtual void Append(std::string wire, Appended done) = 0;

  // Delivers every post the log holds and every later one, in index order,
  // each exactly once, until the log is destroyed. Called once.
  virtual Status Follow(int64_t from, std::function<void(LoggedPost)> deliver) = 0;

  // Stores an object under `id`; `done` once it is durable, or the error.
  virtual void PutObjectAsync(std::string id, std::shared_ptr<const std::string> bytes,
                              Stored done) = 0;

  // The object's bytes; nullopt when the log does not hold it (whole). Blocks
  // for one round trip.
  virtual Result<std::optional<std::string>> GetObject(std::string_view id) = 0;
};

}  // namespace vesk::server
