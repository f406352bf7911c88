// Error values and the result type that every fallible operation returns.
//
// An Error is a plain lower-case message. Copies share the message, so an error
// made once as a process-wide constant can be recognised by identity (Is).
// Operations return Result<T>; callers test it before using the value.
#pragma once

#include <fmt/format.h>

#include <boost/system/result.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace vesk {

class Error {
 public:
  Error() : msg_(std::make_shared<const std::string>()) {}
  explicit Error(std::string message)
      : msg_(std::make_shared<const std::string>(std::move(message))) {}

  const std::string& message() const { return *msg_; }
  // True when both are the very same error value (not merely equal text).
  bool Is(const Error& other) const { return msg_ == other.msg_; }

 private:
  std::shared_ptr<const std::string> msg_;
};

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "context: message".
inline Error Wrap(std::string_view context, const Error& e) {
  return Error(fmt::format("{}: {}", context, e.message()));
}

template <class T>
using Result = boost::system::result<T, Error>;
using Status = boost::system::result<void, Error>;

inline Status Ok() { return {}; }

// Called by Result::value() on an error: a programming error, so abort loudly.
[[noreturn]] void throw_exception_from_error(const Error& e,
                                             const boost::source_location& loc);

}  // namespace vesk
