// A fixed set of threads running posted tasks in order of posting, for work
// that must not run on an I/O thread (encoding a large reply, a blocking
// round trip to a shared log) without a thread per request.
//
// Threads: Post may be called from any thread. Destroying the pool drops the
// tasks not yet started and joins the threads once their running tasks end; a
// task may drop the last reference to its pool (that thread is let go).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace vesk::server {

class TaskPool {
 public:
  explicit TaskPool(int threads) : queue_(std::make_shared<Queue>()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back(Run, queue_);
  }

  // Stops the threads once their running tasks end. A task may drop the last
  // reference to its pool: that thread is let go instead of joined.
  ~TaskPool() {
    {
      MutexLock lock(queue_->mu);
      queue_->stop = true;
      queue_->tasks.clear();
    }
    queue_->wake.notify_all();
    for (std::thread& t : threads_) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

  void Post(std::function<void()> task) {
    {
      MutexLock lock(queue_->mu);
      if (queue_->stop) return;
      queue_->tasks.push_back(std::move(task));
    }
    queue_->wake.notify_one();
  }

 private:
  struct Queue {
    Mutex mu;
    CondVar wake;
    std::deque<std::function<void()>> tasks GUARDED_BY(mu);
    bool stop GUARDED_BY(mu) = false;
  };

  static void Run(std::shared_ptr<Queue> q) {
    for (;;) {
      std::function<void()> task;
      {
        MutexLock lock(q->mu);
        while (!q->stop && q->tasks.empty()) q->wake.wait(lock);
        if (q->stop) return;
        task = std::move(q->tasks.front());
        q->tasks.pop_front();
      }
      task();
    }
  }

  std::shared_ptr<Queue> queue_;
  std::vector<std::thread> threads_;
};

}  // namespace vesk::server
