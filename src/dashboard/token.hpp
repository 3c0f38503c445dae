// The token that the dashboard's actions require, read from its file at
// start, and the session cookie that a browser gets for it.
//
// Nothing here keeps the token in a form that a comparison could leak
// through its time: a given token is hashed with a key drawn at start
// (HMAC-SHA-256) and the digests are compared in constant time, so a wrong
// token takes as long as a right one of the same length. The cookie is such
// a digest of the token, not the token: it is worth nothing after a restart,
// and whoever reads it learns nothing of the token.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace drovane::dashboard {

class Token {
 public:
  // Reads the token from the file: its first line without the blanks around
  // it. Refused when the file is missing, is no regular file, can be read by
  // its group or others, or holds no token (or one with blanks or control
  // characters, which no header could carry).
  static Result<Token> ReadFile(const std::string& path);
  // The token itself; for tests.
  static Result<Token> FromText(std::string_view token);

  // Whether the text is the token.
  bool Matches(std::string_view given) const;
  // The value of the session cookie.
  const std::string& Cookie() const { return cookie_; }
  // Whether the text is the session cookie's value.
  bool CookieMatches(std::string_view given) const;

 private:
  Token() = default;
  using Digest = std::array<unsigned char, 32>;
  Digest mac(std::string_view label, std::string_view text) const;
  std::array<unsigned char, 32> key_{};
  Digest tokenMac_{};
  std::string cookie_;  // hex
};

}  // namespace drovane::dashboard
