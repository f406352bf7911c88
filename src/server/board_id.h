// A blackboard's identity: 16 lowercase hexadecimal digits (64 bits), made
// when the blackboard begins. A durable blackboard keeps its id in its data
// directory; one in memory gets a new id at every start, so that a client
// that sees the id change knows the numbering started again.
//
// Threads: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::server {

// 64 random bits from the system's random source.
uint64_t RandomBoardBits();

// The id's text: `bits` as 16 lowercase hexadecimal digits.
std::string BoardIdText(uint64_t bits);

// A new id for a blackboard that keeps none: BoardIdText(RandomBoardBits()).
std::string NewBoardId();

// The id of a blackboard in a shared log, the same on every server of it:
// derived from the log's epoch (when the log began), which all of them read.
std::string BoardIdOfEpoch(int64_t epoch_ns);

}  // namespace vesk::server
