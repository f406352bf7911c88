// Feeds arbitrary bytes to the post reader. Whatever it accepts must write
// back, in both forms, to text that reads again to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vornax/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::vornax;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Post first;
  if (!UnmarshalPost(in, first)) return 0;
  std::string compact = MarshalCompact(first);
  Post second;
  if (!UnmarshalPost(compact, second)) std::abort();
  if (MarshalCompact(second) != compact) std::abort();
  Post third;
  if (!UnmarshalPost(MarshalIndent(first, " "), third)) std::abort();
  if (MarshalCompact(third) != compact) std::abort();
  if (second.Index_ != first.Index_ || second.Source_ != first.Source_ ||
      second.Tags_ != first.Tags_ || second.Data_ != first.Data_ ||
      second.Metadata_ != first.Metadata_ || second.ReplyingTo_ != first.ReplyingTo_ ||
      second.Encryption_ != first.Encryption_)
    std::abort();
  return 0;
}
