// The blackboard connection interface. HTTPTransporter implements it over HTTP;
// tests implement it in memory. Implementations are safe to share between
// threads once named (SetName is called before sharing).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vesk/post.h"

namespace vesk {

class VeskBlackboard {
 public:
  virtual ~VeskBlackboard() = default;

  // Posts written so far, which is also the index the next post receives.
  virtual Result<int64_t> Len() = 0;
  // New, unwritten posts whose source is Name(): tags ["goodbye"], ["hello"], absent.
  virtual PostPtr MessageGoodbye() = 0;
  virtual PostPtr MessageHello() = 0;
  virtual PostPtr MessagePost() = 0;
  virtual std::string Name() const = 0;
  // The post with that index as decoded from the wire.
  virtual Result<PostPtr> Read(int64_t idx) = 0;
  virtual void SetName(std::string name) = 0;
  // Appends the post; success means the blackboard accepted it.
  virtual Status Write(const PostPtr& post) = 0;
};

using VeskBlackboardPtr = std::shared_ptr<VeskBlackboard>;

// Posts handed over together: those from some index on, with where to go on.
struct PostBatch {
  int64_t oldest = 0;          // the lowest index the blackboard still holds
  int64_t next = 0;            // the index to ask for next
  std::vector<PostPtr> posts;  // in index order, consecutive from max(from, oldest)
  std::string board;           // the id of the blackboard that answered ("" when unknown)
};

// A blackboard connection that can also hand over new posts in batches,
// waiting for them instead of being polled. Connections that can are asked
// with dynamic_cast; HTTPTransporter can when its server offers the route.
class BatchReader {
 public:
  virtual ~BatchReader() = default;
  // The posts from `from` on, at most `limit`, waiting up to `wait` for one
  // when there is none yet. nullopt when the blackboard offers no batches
  // (the caller then polls Len and Read); an error when the request fails.
  // `board`, when not empty, is the id of the blackboard that `from` counts
  // in: another blackboard answers at once instead of waiting.
  virtual Result<std::optional<PostBatch>> ReadBatch(int64_t from, int64_t limit,
                                                     std::chrono::milliseconds wait,
                                                     const std::string& board = "") = 0;
};

// A blackboard connection that knows more of the blackboard than the
// interface above: which one answered it, and where a written post went.
// Asked with dynamic_cast; HTTPTransporter is one.
class BoardInfo {
 public:
  virtual ~BoardInfo() = default;
  // The id of the blackboard that answered last ("" while none has named
  // itself). A new id means a new blackboard, numbered from 0 again.
  virtual std::string Board() const = 0;
  // As Write, and gives the index the blackboard gave the post, or -1 when
  // it did not say (an older server).
  virtual Result<int64_t> WriteIndexed(const PostPtr& post) = 0;
};

}  // namespace vesk
