/*
 * The exact text that vesk init is expected to write as its default settings file.
 */
#include "support/golden.h"

namespace vesk::testing {

const char* const kDefaultSettingsFile =
    "blackboard:\n"
    "    addr: localhost:8080\n"
    "    audio: false\n"
    "    autorun: false\n"
    "controller:\n"
    "    shutdown-on-halt: false\n"
    "    type: naive\n"
    "no-splash: false\n"
    "object-store:\n"
    "    gc: 15\n"
    "    target-gib: 16\n"
    "output:\n"
    "    disable: true\n"
    "    file: \"\"\n"
    "    width: 0\n"
    "server:\n"
    "    metrics-interval: 3600\n"
    "    size: 8192\n";

}  // namespace vesk::testing
