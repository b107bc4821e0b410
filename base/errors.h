// Errors as values: one error type for the whole project.
//
// An Error is an immutable chain: a text, an optional class (modelled on the
// daemon's error classes, which follow gRPC's codes), an optional payload and
// an optional cause. Wrapping keeps the cause attached, so a test for a class
// or for a sentinel error sees through any number of wrappings.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace ctrimg {

enum class ErrorClass {
  kNone,  // a plain error that belongs to no class
  kCancelled,
  kInvalidArgument,
  kDeadlineExceeded,
  kNotFound,
  kAlreadyExists,
  kFailedPrecondition,
  kNotImplemented,
  kUnavailable,
  kUnknown,
};

// The class text: "not found", "context canceled", ... ("" for kNone).
std::string_view ClassText(ErrorClass c);

class [[nodiscard]] Error {
 public:
  // A new error with this text; no class, no cause.
  static Error New(std::string text);
  // A new error with this text that is of class `c` itself (no cause).
  static Error New(std::string text, ErrorClass c);
  // The bare class error; its text is the class text.
  static Error OfClass(ErrorClass c);
  // "prefix: <cause text>", the cause staying attached.
  static Error Wrap(std::string_view prefix, Error cause);
  // A new error carrying a payload that callers can find with As<T>().
  template <class T>
  static Error WithPayload(std::string text, T payload,
                           std::optional<Error> cause = std::nullopt) {
    auto n = std::make_shared<Node>();
    n->text = std::move(text);
    n->payload = std::move(payload);
    if (cause) n->cause = cause->node_;
    return Error(std::move(n));
  }

  const std::string& text() const { return node_->text; }
  // The directly attached cause, if any.
  std::optional<Error> cause() const;
  // Whether this error or any cause in its chain is of class `c`.
  bool Is(ErrorClass c) const;
  // Whether this error or any cause in its chain is `sentinel` itself
  // (identity, not text).
  bool Is(const Error& sentinel) const;
  // The first payload of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (const T* p = std::any_cast<T>(&n->payload)) return p;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    ErrorClass cls = ErrorClass::kNone;
    std::any payload;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

inline bool is(const Error& err, ErrorClass c) { return err.Is(c); }
inline bool is(const Error& err, const Error& sentinel) { return err.Is(sentinel); }

template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error::New(fmt::format(f, std::forward<A>(args)...));
}
// Wrapf(cause, "failed to get image {}", ref) gives "failed to get image REF: CAUSE".
template <class... A>
Error Wrapf(Error cause, fmt::format_string<A...> f, A&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<A>(args)...), std::move(cause));
}

// Sentinel errors that several layers test for by identity.
const Error& ErrUnexpectedEOF();  // "unexpected EOF"

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

inline Result<void> Ok() { return {}; }

}  // namespace ctrimg

#define CTRIMG_CONCAT_INNER(a, b) a##b
#define CTRIMG_CONCAT(a, b) CTRIMG_CONCAT_INNER(a, b)

// Returns the error of a failed Result from the enclosing function.
#define RETURN_IF_ERROR(expr)                          \
  do {                                                 \
    auto ctrimg_r_ = (expr);                           \
    if (!ctrimg_r_.ok()) return ctrimg_r_.error();     \
  } while (0)

// ASSIGN_OR_RETURN(auto x, Foo()); declares x from a successful Result or
// returns its error.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(CTRIMG_CONCAT(ctrimg_r_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  if (!tmp.ok()) return tmp.error();          \
  lhs = std::move(tmp).value()
