// FilterBank: offers every post that an agent reads to each of its filters.
//
// Filters are kept in insertion order and never removed. A pass (Filter) holds
// the bank's mutex from start to end, also while a tag filter waits for its
// listener to take the previous post; an Insert on another thread waits until
// the pass ends. Len reads an atomic counter and never waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "filter/filter.h"
#include "vesk/post.h"

namespace vesk::filter {

class FilterBank {
 public:
  // The number of filters; answers even while a pass is waiting for a listener.
  int64_t Len() const { return count_.load(std::memory_order_acquire); }

  // Appends a filter.
  void Insert(FilterPtr new_filt);

  // Offers `post` to every filter in insertion order; a rejection stops nothing
  // and is reported nowhere. Always succeeds. Using a bank before any filter
  // was inserted is a programming error: the process aborts with
  // "no filters configured, configure at least one using agt.ListenFor".
  Status Filter(const PostPtr& post);

 private:
  std::mutex mu;                   // guards filters, for a whole pass
  std::vector<FilterPtr> filters;  // in insertion order
  std::atomic<int64_t> count_{0};  // filters.size(), readable without mu
};

using FilterBankPtr = std::shared_ptr<FilterBank>;

// A new, empty bank.
FilterBankPtr NewFilterBank();

}  // namespace vesk::filter
