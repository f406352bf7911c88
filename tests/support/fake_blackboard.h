// An in-memory blackboard for agent tests, with faults that can be injected:
// an unreachable blackboard, unreadable indices, and a restart that empties it.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/plain_post.h"
#include "vesk/post.h"
#include "vesk/transit.h"

namespace vesk::testing {

class FakeBlackboard final : public vesk::VeskBlackboard {
 public:
  Result<int64_t> Len() override;
  PostPtr MessageGoodbye() override;
  PostPtr MessageHello() override;
  PostPtr MessagePost() override;
  std::string Name() const override;
  Result<PostPtr> Read(int64_t idx) override;
  void SetName(std::string name) override;
  Status Write(const PostPtr& post) override;

  // Writes `n` posts tagged "t<index>".
  void Fill(int n);
  // The blackboard restarts empty: its length is 0 again.
  void Restart();
  // Every request fails with "connection refused" while set.
  void SetDown(bool down);
  // Reading this index fails with "bb is empty".
  void MakeUnreadable(int64_t idx);

  std::vector<PostPtr> Posts() const;
  std::vector<int64_t> ReadsDone() const;

 private:
  mutable std::mutex mu_;
  std::string name_;
  std::vector<PostPtr> posts_;
  std::set<int64_t> unreadable_;
  std::vector<int64_t> reads_;
  bool down_ = false;
};

}  // namespace vesk::testing
