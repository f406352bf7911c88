/*
 * Makes blackboard ids, either from 64 random bits or mixed from a log's epoch so that every
 * server of that log derives the same one, and writes each as 16 zero-padded lowercase hex digits.
 */
#include "server/board_id.h"

#include <fmt/format.h>

#include <random>

namespace vesk::server {

uint64_t RandomBoardBits() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ static_cast<uint64_t>(rd());
}

std::string BoardIdText(uint64_t bits) { return fmt::format("{:016x}", bits); }

std::string NewBoardId() { return BoardIdText(RandomBoardBits()); }

std::string BoardIdOfEpoch(int64_t epoch_ns) {
  // splitmix64's finaliser: nearby epochs give unrelated ids.
  uint64_t z = static_cast<uint64_t>(epoch_ns) + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return BoardIdText(z ^ (z >> 31));
}

}  // namespace vesk::server
