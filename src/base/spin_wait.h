// Waiting awake for a flag that another thread sets within microseconds:
// cheaper than sleeping and being woken when the wait is that short.
#pragma once

#include <atomic>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VESK_CPU_RELAX() _mm_pause()
#else
#include <thread>
#define VESK_CPU_RELAX() std::this_thread::yield()
#endif

namespace vesk {

// Spins until `flag` reads true or `limit` has passed; returns the flag.
inline bool SpinWait(const std::atomic<bool>& flag, std::chrono::microseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (int i = 0; !flag.load(std::memory_order_acquire); ++i) {
    VESK_CPU_RELAX();
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
  }
  return flag.load(std::memory_order_acquire);
}

}  // namespace vesk
