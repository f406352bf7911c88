// The blackboard connection interface. HTTPTransporter implements it over HTTP;
// tests implement it in memory. Implementations are safe to share between
// threads once named (SetName is called before sharing).
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace vesk
