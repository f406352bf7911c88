// Feeds arbitrary bytes to the post reader. Whatever it accepts must write
// back, in both forms, to text that reads again to the same record. The same
// bytes as text fields of a post must write to JSON that reads back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vornax/codec.h"

namespace {

void CheckWriter(std::string_view bytes) {
  using namespace vesk::vornax;
  Post raw;
  raw.Source_ = std::string(bytes);
  raw.Tags_ = std::vector<std::string>{std::string(bytes), ""};
  raw.Data_ = std::string(bytes);
  Post back;
  if (!UnmarshalPost(MarshalIndent(raw, "\t"), back)) std::abort();
  if (back.Data_ != raw.Data_ || back.Tags_->size() != 2) std::abort();
  std::string once = MarshalCompact(back);
  Post again;
  if (!UnmarshalPost(once, again) || MarshalCompact(again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::vornax;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckWriter(in);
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
