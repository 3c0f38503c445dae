// Error values with an attached cause chain.
//
// An Error carries its own phrase and, optionally, the error it wraps. Printing
// gives the whole chain, each phrase followed by ": " and its cause. Callers test
// for a particular cause anywhere in the chain with Is(ErrorKind).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace drovane {

// A cause that callers need to tell apart from other failures. Each kind is
// one object, declared by the component that raises it (db::kNoRows,
// db::kNoChange, taskrunner::kStartFailed, ...); kinds compare by identity.
class ErrorKind {
 public:
  explicit constexpr ErrorKind(std::string_view name) : name_(name) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;

  // For diagnostics only; two kinds may share a name.
  std::string_view Name() const { return name_; }
  friend bool operator==(const ErrorKind& a, const ErrorKind& b) { return &a == &b; }

  static const ErrorKind kGeneric;
  static const ErrorKind kCanceled;  // a cancellation scope was cancelled ("context canceled")

 private:
  std::string_view name_;
};
inline const ErrorKind ErrorKind::kGeneric{"generic"};
inline const ErrorKind ErrorKind::kCanceled{"canceled"};

class Error {
 public:
  explicit Error(std::string message, const ErrorKind& kind = ErrorKind::kGeneric);
  Error(std::string message, const ErrorKind&& kind) = delete;  // kinds live as long as the program

  // "phrase: <cause>", with the cause kept for Is() and Cause().
  static Error Wrap(std::string phrase, Error cause);

  // Attaches a machine-readable code (for example a SQLSTATE) to this error.
  Error WithCode(std::string code) &&;

  // This error's own phrase, without its cause.
  const std::string& Message() const { return message_; }
  const ErrorKind& Kind() const { return *kind_; }
  const std::string& Code() const { return code_; }
  const Error* Cause() const { return cause_.get(); }

  // The whole chain: "phrase: cause: cause...".
  std::string What() const;

  // True when this error or any error in its chain has the kind.
  bool Is(const ErrorKind& kind) const;
  // The first non-empty code in the chain, or empty.
  std::string FindCode() const;

 private:
  std::string message_;
  const ErrorKind* kind_;
  std::string code_;
  std::shared_ptr<const Error> cause_;
};

// A value or an error; Status is the result of an operation without a value.
// Both must be used: dropping one silently loses an error (cast to void where
// an error is deliberately ignored).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

// The ways to fail: a new error with its phrase (and kind), an existing error
// unchanged, or "phrase: <cause>" with the cause kept for Error::Is.
inline std::unexpected<Error> Fail(std::string message, const ErrorKind& kind = ErrorKind::kGeneric) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(std::string phrase, Error cause) {
  return std::unexpected<Error>(Error::Wrap(std::move(phrase), std::move(cause)));
}

// An error from errno, carrying the system's description.
Error ErrnoError(std::string_view what, int err);

}  // namespace drovane
