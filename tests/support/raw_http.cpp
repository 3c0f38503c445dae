/*
 * Sends raw bytes over one blocking socket and reads back whatever the peer answers. RawRequest
 * shows the usual path: connect, check Ok, Send, ReadToEnd, then ParseAnswer on the full text.
 * ReadToEnd takes the closing of the stream as the end of the answer, so a request on a connection
 * the server keeps open runs into the timeout.
 */
#include "support/raw_http.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/loopback.hpp"

namespace drovane::test {

RawConn::RawConn(int port, std::uint32_t host) : fd_(ConnectLoopback(port, host)) {}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so that its destructor does not close the socket that moved here.
RawConn::RawConn(RawConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

bool RawConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> RawConn::ReadToEnd(std::chrono::milliseconds timeout) {
  std::string out;
  const auto limit = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Computed anew each round, so that a peer that trickles bytes cannot stretch the total time.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;  // the end, or a reset after the answer
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool RawConn::PeerClosed() {
  for (;;) {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    // EAGAIN means open with nothing waiting; an error such as ECONNRESET counts as closed.
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

std::optional<RawAnswer> ParseAnswer(const std::string& text) {
  const auto end = text.find("\r\n\r\n");
  // 12 is the length of "HTTP/1.1 200": nine characters up to the space, then the three digits
  // read below.
  if (!text.starts_with("HTTP/1.") || end == std::string::npos || text.size() < 12) return std::nullopt;
  RawAnswer a;
  a.status = std::stoi(text.substr(9, 3));
  // end + 2 keeps the line break of the last header, so each header line in head ends in CRLF; the
  // body starts after all four bytes.
  a.head = text.substr(0, end + 2);
  a.body = text.substr(end + 4);
  return a;
}

std::optional<RawAnswer> RawRequest(int port, std::string_view request, std::chrono::milliseconds timeout) {
  RawConn c(port);
  if (!c.Ok() || !c.Send(request)) return std::nullopt;
  auto text = c.ReadToEnd(timeout);
  if (!text) return std::nullopt;
  return ParseAnswer(*text);
}

}  // namespace drovane::test
