// Expected failures as values: a Result holds either a value or the user-facing text of the
// failure. Exceptions are kept for programming errors.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace larkspan {

/// The text of a failure, shown to the user or wrapped by the caller.
struct Error {
  std::string message;
};

/// Builds an Error from anything a std::string can be made of.
inline Error error(std::string message) { return Error{std::move(message)}; }

/// A value of type T, or a failure of type E (by default the text of an Error).
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  /// The failure; only valid when !ok(). For Error, its text.
  decltype(auto) error() const {
    if constexpr (std::is_same_v<E, Error>) {
      return (std::get<1>(v_).message);
    } else {
      return (std::get<1>(v_));
    }
  }

 private:
  std::variant<T, E> v_;
};

/// Success, or an Error.
template <>
class [[nodiscard]] Result<void, Error> {
 public:
  Result() = default;
  Result(Error e) : error_(std::move(e.message)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace larkspan
