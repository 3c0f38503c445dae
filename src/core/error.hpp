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

// Causes that callers need to tell apart from other failures.
enum class ErrorKind {
  Generic,
  Canceled,    // a cancellation scope was cancelled ("context canceled")
  NoRows,      // a single-row read found no row
  NoChange,    // the migration runner had nothing to apply
  NilVersion,  // the database has no migration version yet
  ConnectionLost,  // the connection broke or timed out before the server answered
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic);

  // "phrase: <cause>", with the cause kept for Is() and Cause().
  static Error Wrap(std::string phrase, Error cause);

  // Attaches a machine-readable code (for example a SQLSTATE) to this error.
  Error WithCode(std::string code) &&;

  // This error's own phrase, without its cause.
  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  const std::string& Code() const { return code_; }
  const Error* Cause() const { return cause_.get(); }

  // The whole chain: "phrase: cause: cause...".
  std::string What() const;

  // True when this error or any error in its chain has the kind.
  bool Is(ErrorKind kind) const;
  // The first non-empty code in the chain, or empty.
  std::string FindCode() const;

 private:
  std::string message_;
  ErrorKind kind_;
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

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Generic) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Wrapf(std::string phrase, Error cause) {
  return std::unexpected<Error>(Error::Wrap(std::move(phrase), std::move(cause)));
}

// An error from errno, carrying the system's description.
Error ErrnoError(std::string_view what, int err);

}  // namespace drovane
