// A client that speaks HTTP/1.x over a plain socket byte by byte, for tests
// that must send what no well-behaved client sends: half a request, a request
// a byte at a time, an oversized head, or nothing at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drovane::test {

class RawConn {
 public:
  // Connects to 127.0.0.1:port, or another IPv4 address given in host byte
  // order (a blocking connect); Ok() tells whether it did.
  explicit RawConn(int port, std::uint32_t host = 0x7f000001);
  ~RawConn();
  RawConn(RawConn&& o) noexcept;
  RawConn& operator=(RawConn&&) = delete;
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Sends all bytes; false when the peer has gone (never SIGPIPE).
  bool Send(std::string_view bytes);
  // Reads until the peer ends the stream or the time has passed; what was
  // read, or nullopt when the stream did not end in time.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds timeout);
  // Whether the peer has closed or reset the connection by now (reads and
  // drops what waits).
  bool PeerClosed();

 private:
  int fd_ = -1;
};

struct RawAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// Splits an answer read to its end; nullopt when it is no HTTP answer.
std::optional<RawAnswer> ParseAnswer(const std::string& text);

// Sends request on a fresh connection and reads the answer to its end.
std::optional<RawAnswer> RawRequest(int port, std::string_view request,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace drovane::test
