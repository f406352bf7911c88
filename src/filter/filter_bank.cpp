/*
 * Appends filters and runs passes under one mutex, mirroring the list's size in an atomic so Len
 * need not lock.
 */
#include "filter/filter_bank.h"

#include <cstdio>
#include <cstdlib>

namespace vesk::filter {

void FilterBank::Insert(FilterPtr new_filt) {
  std::lock_guard lock(mu);
  filters.push_back(std::move(new_filt));
  // Stored after the push and under the lock; the release store pairs with Len's acquire load.
  count_.store(static_cast<int64_t>(filters.size()), std::memory_order_release);
}

Status FilterBank::Filter(const PostPtr& post) {
  std::lock_guard lock(mu);
  if (filters.empty()) {
    std::fputs("no filters configured, configure at least one using agt.ListenFor\n", stderr);
    std::abort();
  }
  // Every filter is offered the post, whatever the others gave.
  for (const FilterPtr& f : filters) (void)f->Filter(post);
  return Ok();
}

FilterBankPtr NewFilterBank() { return std::make_shared<FilterBank>(); }

}  // namespace vesk::filter
