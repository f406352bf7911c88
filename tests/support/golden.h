// Golden texts that several test folders compare against.
#pragma once

namespace vesk::testing {

// The settings file that `vesk init` writes: every key at its default, in the
// writer's exact layout.
extern const char* const kDefaultSettingsFile;

}  // namespace vesk::testing
