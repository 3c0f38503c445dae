/*
 * Loads the dashboard token from a file, checks it, and later decides whether text from a request
 * is that token or its session cookie. ReadFile vets the file and hands its trimmed first line to
 * FromText, which draws a random key and derives a token digest and a hex cookie from it. Matches
 * and CookieMatches recompute digests under that same key, so they give meaningful answers only on
 * a Token that FromText built.
 */
#include "dashboard/token.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/fd.hpp"

namespace drovane::dashboard {
namespace {

// The most of the file that is read: a token is one short line.
constexpr std::size_t kMaxFileBytes = 4096;

// The mask drops the file type bits, so a regular file's 0100640 prints as "0640".
std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

Token::Digest Token::mac(std::string_view label, std::string_view text) const {
  Digest out{};
  unsigned int len = 0;
  std::string message;
  message.reserve(label.size() + 1 + text.size());
  message.append(label);
  message.push_back('\0');
  // The zero byte ends the label, so one label and text cannot run together into the same message
  // as another pair.
  message.append(text);
  ::HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
  return out;
}

Result<Token> Token::FromText(std::string_view token) {
  if (token.empty()) return Fail("the token is empty");
  for (char c : token) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return Fail("the token holds a blank or a character that is not printable ASCII");
  }
  // The key must be complete before the first mac call. It is new on each call, so the same token
  // text gives a different cookie after a restart.
  Token t;
  std::size_t got = 0;
  while (got < t.key_.size()) {
    const ssize_t n = ::getrandom(t.key_.data() + got, t.key_.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("getrandom", errno));
    }
    got += static_cast<std::size_t>(n);
  }
  t.tokenMac_ = t.mac("token", token);
  const Digest cookie = t.mac("cookie", token);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : cookie) {
    // High half first: the byte 0xa7 becomes "a7", and 32 bytes become 64 characters.
    t.cookie_.push_back(kHex[b >> 4]);
    t.cookie_.push_back(kHex[b & 15]);
  }
  return t;
}

Result<Token> Token::ReadFile(const std::string& path) {
  const std::string name = "dashboard_token_file " + path;
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the file type check below
  // then refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return Fail(name + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(name + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Fail(name + ": not a regular file");
  // Mode 0640 leaves 040 and is refused; 0600 and 0400 leave 0 and pass.
  if ((st.st_mode & 077) != 0) {
    return Fail(name + ": its group or others may read or write it (mode " + octal(st.st_mode) +
                "); chmod 600 it, owned by the service's user");
  }
  std::string text(kMaxFileBytes, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(name + ": " + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  auto t = FromText(line);
  if (!t) return Fail(name + ": " + t.error().What());
  // Cleared only after FromText is done, since line points into this buffer.
  std::fill(text.begin(), text.end(), '\0');
  return t;
}

bool Token::Matches(std::string_view given) const {
  const Digest d = mac("token", given);
  return CRYPTO_memcmp(d.data(), tokenMac_.data(), d.size()) == 0;
}

bool Token::CookieMatches(std::string_view given) const {
  // The cookie is compared as a digest too, so that its time says nothing
  // of how much of it was right.
  const Digest d = mac("session", given);
  const Digest want = mac("session", cookie_);
  return CRYPTO_memcmp(d.data(), want.data(), d.size()) == 0;
}

}  // namespace drovane::dashboard
