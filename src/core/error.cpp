/*
 * Builds errors as a linked chain, outermost phrase first, which printing and the kind and code
 * searches walk from the error down its causes.
 */
#include "core/error.hpp"

#include <cstring>

namespace drovane {

Error::Error(std::string message, const ErrorKind& kind) : message_(std::move(message)), kind_(&kind) {}

Error Error::Wrap(std::string phrase, Error cause) {
  // The wrapper itself gets the generic kind; the cause's kind is found only by walking the chain.
  Error e(std::move(phrase));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::WithCode(std::string code) && {
  code_ = std::move(code);
  return std::move(*this);
}

std::string Error::What() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == &kind) return true;
  }
  return false;
}

std::string Error::FindCode() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // The outermost code wins: a wrapper's own code hides one set on its cause.
    if (!e->code_.empty()) return e->code_;
  }
  return {};
}

Error ErrnoError(std::string_view what, int err) {
  std::string msg(what);
  if (!msg.empty()) msg += ": ";
  msg += std::strerror(err);
  return Error(std::move(msg));
}

}  // namespace drovane
