/*
 * Runs delayed callbacks on one background thread shared by the whole process. After stamps each
 * callback with its due time and hands it to a Scheduler created on first use. The Scheduler's Run
 * loop sleeps until the earliest entry in a time-ordered multimap is due, then runs it with the
 * lock released. Callbacks with equal due times run in the order they were added, and a long
 * callback delays every later one.
 */
#include "mcp/scheduler.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace vesk::mcp {
namespace {

using Clock = std::chrono::steady_clock;

class Scheduler {
 public:
  Scheduler() {
    // Lives as long as the process, like the scheduler itself.
    std::thread([this] { Run(); }).detach();
  }

  void Add(Clock::time_point when, std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      due_.emplace(when, std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (first->first > Clock::now()) {
        // Waking early, whether for a newly added entry or spuriously, just re-checks the earliest
        // due time.
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      due_.erase(first);
      lock.unlock();  // callbacks may schedule more
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;  // guards due_
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::function<void()>> due_;
};

}  // namespace

void After(std::chrono::milliseconds delay, std::function<void()> fn) {
  static Scheduler* scheduler = new Scheduler();
  scheduler->Add(Clock::now() + delay, std::move(fn));
}

}  // namespace vesk::mcp
