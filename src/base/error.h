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
#include <type_traits>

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

// boost::system::result with one addition: a value converts implicitly even
// when the value type is one that Error can also be built from (std::string),
// so `return text;` works in a function giving Result<std::string>.
template <class T>
class Result : public boost::system::result<T, Error> {
  using Base = boost::system::result<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const T& v) : Base(boost::system::in_place_value, v) {}
  Result(T&& v) : Base(boost::system::in_place_value, std::move(v)) {}
  template <class A,
            std::enable_if_t<std::is_convertible_v<A, T> && !std::is_same_v<std::decay_t<A>, T> &&
                                 !std::is_convertible_v<A, Error> &&
                                 !std::is_base_of_v<Base, std::decay_t<A>>,
                             int> = 0>
  Result(A&& a) : Base(boost::system::in_place_value, T(std::forward<A>(a))) {}
  // Spelled out because clang takes the template above as hiding the base's
  // converting constructors, errors included.
  Result(const Error& e) : Base(boost::system::in_place_error, e) {}
  Result(Error&& e) : Base(boost::system::in_place_error, std::move(e)) {}
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

template <>
class Result<void> : public boost::system::result<void, Error> {
  using Base = boost::system::result<void, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

using Status = Result<void>;

inline Status Ok() { return {}; }

// Called by Result::value() on an error: a programming error, so abort loudly.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace vesk
