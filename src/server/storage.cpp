/*
 * Turns storage changes into commits. Storage::CommitRecorded commits a batch and keeps the
 * message of the latest failure for Failure to report. GroupCommitter runs one thread that drains
 * a queue of submitted batches, merges every batch waiting into one, commits it once and hands
 * that one result to each submitter's callback.
 */
#include "server/storage.h"

#include <iterator>

#include "base/mutex.h"

namespace vesk::server {

void StorageBatch::Merge(StorageBatch&& other) {
  posts.insert(posts.end(), std::make_move_iterator(other.posts.begin()),
               std::make_move_iterator(other.posts.end()));
  // The merged batch keeps the larger oldest_held of the two.
  if (other.oldest_held > oldest_held) oldest_held = other.oldest_held;
  objects.insert(objects.end(), std::make_move_iterator(other.objects.begin()),
                 std::make_move_iterator(other.objects.end()));
  forgotten_objects.insert(forgotten_objects.end(),
                           std::make_move_iterator(other.forgotten_objects.begin()),
                           std::make_move_iterator(other.forgotten_objects.end()));
}

Status Storage::CommitRecorded(const StorageBatch& batch) {
  if (batch.Empty()) return {};
  Status committed = Commit(batch);
  MutexLock lock(failure_mu_);
  // A successful commit clears the message, so Failure describes only the latest commit.
  failure_ = committed ? "" : committed.error().message();
  return committed;
}

std::string Storage::Failure() const {
  MutexLock lock(failure_mu_);
  return failure_;
}

GroupCommitter::GroupCommitter(std::shared_ptr<Storage> storage)
    : storage_(std::move(storage)), thread_([this] { Run(); }) {}

GroupCommitter::~GroupCommitter() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void GroupCommitter::Submit(StorageBatch batch, Done done) {
  {
    MutexLock lock(mu_);
    queue_.emplace_back(std::move(batch), std::move(done));
  }
  wake_.notify_one();
}

void GroupCommitter::Run() {
  std::vector<std::pair<StorageBatch, Done>> group;
  for (;;) {
    {
      MutexLock lock(mu_);
      while (!stop_ && queue_.empty()) wake_.wait(lock);
      // This returns only once the queue is empty, so batches queued before the destructor runs
      // are still committed.
      if (queue_.empty()) return;
      group.swap(queue_);
    }
    StorageBatch all;
    for (auto& [batch, done] : group) all.Merge(std::move(batch));
    const Status committed = storage_->CommitRecorded(all);
    for (auto& [batch, done] : group) {
      // Callbacks run on the committer thread, and all of them get the same status, failure
      // included.
      if (done) done(committed);
    }
    group.clear();
  }
}

}  // namespace vesk::server
