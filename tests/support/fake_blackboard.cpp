/*
 * An in-memory blackboard behind one mutex. Write gives each post its position as index_, Read
 * serves posts by index, and SetDown, MakeUnreadable and Restart inject faults. Posts and
 * ReadsDone return copies so tests can inspect them while other threads use the board.
 */
#include "support/fake_blackboard.h"

#include <memory>

namespace vesk::testing {
namespace {

PostPtr NewPost(const std::string& source, TagList tags) {
  auto p = std::make_shared<PlainPost>();
  p->SetSource(source);
  // Every post made here gets the same encryption name, "aes-gcm".
  p->SetEncryption("aes-gcm");
  p->SetTags(std::move(tags));
  return p;
}

}  // namespace

Result<int64_t> FakeBlackboard::Len() {
  std::lock_guard lock(mu_);
  if (down_) return vesk::Error("connection refused");
  return static_cast<int64_t>(posts_.size());
}

PostPtr FakeBlackboard::MessageGoodbye() {
  return NewPost(Name(), std::vector<std::string>{"goodbye"});
}
PostPtr FakeBlackboard::MessageHello() {
  return NewPost(Name(), std::vector<std::string>{"hello"});
}
PostPtr FakeBlackboard::MessagePost() { return NewPost(Name(), std::nullopt); }

std::string FakeBlackboard::Name() const {
  std::lock_guard lock(mu_);
  return name_;
}

void FakeBlackboard::SetName(std::string name) {
  std::lock_guard lock(mu_);
  name_ = std::move(name);
}

Result<PostPtr> FakeBlackboard::Read(int64_t idx) {
  std::lock_guard lock(mu_);
  // Every read attempt is recorded, including ones that fail because the board is down or the
  // index is bad.
  reads_.push_back(idx);
  if (down_) return vesk::Error("connection refused");
  if (idx < 0 || idx >= static_cast<int64_t>(posts_.size()) || unreadable_.count(idx)) {
    return vesk::Error("bb is empty");
  }
  return posts_[static_cast<size_t>(idx)];
}

Status FakeBlackboard::Write(const PostPtr& post) {
  std::lock_guard lock(mu_);
  if (down_) return vesk::Error("connection refused");
  // Every post must really be a PlainPost. Its index is the position it gets in posts_.
  static_cast<PlainPost&>(*post).index_ = static_cast<uint32_t>(posts_.size());
  posts_.push_back(post);
  return Ok();
}

void FakeBlackboard::Fill(int n) {
  for (int i = 0; i < n; ++i) {
    std::string tag = "t";
    // The tag comes from the length before each write, so it matches the index Write assigns. With
    // 3 posts, Fill(2) writes t3 and t4.
    tag += std::to_string(Posts().size());  // not "t" + ...: GCC 12 warns falsely on that
    PostPtr p = NewPost("filler", std::vector<std::string>{tag});
    (void)Write(p);
  }
}

void FakeBlackboard::Restart() {
  std::lock_guard lock(mu_);
  // Only the posts are dropped. Unreadable indices, recorded reads and the down flag stay as they
  // were.
  posts_.clear();
}

void FakeBlackboard::SetDown(bool down) {
  std::lock_guard lock(mu_);
  down_ = down;
}

void FakeBlackboard::MakeUnreadable(int64_t idx) {
  std::lock_guard lock(mu_);
  unreadable_.insert(idx);
}

std::vector<PostPtr> FakeBlackboard::Posts() const {
  std::lock_guard lock(mu_);
  return posts_;
}

std::vector<int64_t> FakeBlackboard::ReadsDone() const {
  std::lock_guard lock(mu_);
  return reads_;
}

}  // namespace vesk::testing
