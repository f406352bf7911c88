// An in-memory blackboard for agent tests, with faults that can be injected:
// an unreachable blackboard, unreadable indices, and a restart that empties it.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vesk/post.h"
#include "vesk/transit.h"

namespace vesk::testing {

class PlainPost final : public vesk::Post {
 public:
  Result<Bytes> Data() override { return data_; }
  const std::string& Encryption() const override { return encryption_; }
  uint32_t Index() const override { return index_; }
  Result<Bytes> Metadata() override { return metadata_; }
  const IndexList& ReplyingTo() const override { return replying_to_; }
  void SetData(Bytes d) override { data_ = std::move(d); }
  void SetEncryption(std::string e) override { encryption_ = std::move(e); }
  void SetMetadata(Bytes m) override { metadata_ = std::move(m); }
  void SetReplyingTo(IndexList r) override { replying_to_ = std::move(r); }
  void SetSource(std::string s) override { source_ = std::move(s); }
  void SetTags(TagList t) override { tags_ = std::move(t); }
  const std::string& Source() const override { return source_; }
  const TagList& Tags() const override { return tags_; }
  float Timestamp() const override { return 0; }

  uint32_t index_ = 0;

 private:
  std::string source_, encryption_;
  IndexList replying_to_;
  Bytes metadata_, data_;
  TagList tags_;
};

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
