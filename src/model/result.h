// Errors as values. An Error carries its message text and keeps its cause, so that
// "context: cause" wrapping and tests on the cause (is()) both work.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "model/error_codes.h"

namespace kestro {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string code = {})
      : message_(std::move(message)), code_(std::move(code)) {}

  // "context: cause", keeping cause reachable for is().
  static Error wrap(std::string_view context, const Error& cause) {
    Error e(std::string(context) + ": " + cause.message_);
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }
  // The same, with a code of its own (the cause's text is then the detail the user is shown).
  static Error wrap(std::string_view context, const Error& cause, std::string_view code) {
    Error e = wrap(context, cause);
    e.code_ = std::string(code);
    return e;
  }
  // A new text (e.g. a fixed user-facing message) that still keeps the cause, with a code of its
  // own when given (the cause's text is then the detail).
  static Error withCause(std::string message, const Error& cause, std::string_view code = {}) {
    Error e(std::move(message), std::string(code));
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  const std::string& code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // The outermost error of the chain that carries a code, or null: what the interface words.
  const Error* coded() const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (!e->code_.empty()) return e;
    return nullptr;
  }

  // True when this error or any cause carries the given code.
  bool is(std::string_view code) const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (!e->code_.empty() && e->code_ == code) return true;
    return false;
  }

 private:
  std::string message_;
  std::string code_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}            // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}        // NOLINT
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Error> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }
  T valueOr(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::make_shared<Error>(std::move(error))) {}  // NOLINT
  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *err_; }

 private:
  std::shared_ptr<Error> err_;
};

using Status = Result<void>;

inline Status okStatus() { return {}; }

}  // namespace kestro

// Propagate a failed Result/Status out of the current function.
#define KESTRO_TRY_STATUS(expr)                    \
  do {                                             \
    auto&& kestro_try_r_ = (expr);                 \
    if (!kestro_try_r_.ok()) return kestro_try_r_.error(); \
  } while (0)
