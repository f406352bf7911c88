/*
 * Prints where value() was taken from a failed result, with its error, to stderr, then aborts.
 */
#include "base/error.h"

#include <cstdio>
#include <cstdlib>

namespace vesk {

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  std::fprintf(stderr, "value() of a failed result at %s:%u: %s\n", loc.file_name(),
               static_cast<unsigned>(loc.line()), e.message().c_str());
  std::abort();
}

}  // namespace vesk
