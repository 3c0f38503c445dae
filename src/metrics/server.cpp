// The HTTP endpoint: one poll loop over the listening socket and at most
// Limits::maxConnections clients, plus a few handler threads for routes that
// may wait. See metrics.hpp for what it promises.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "core/fd.hpp"
#include "core/log.hpp"
#include "metrics/metrics.hpp"

namespace drovane::metrics {
namespace {

using Clock = std::chrono::steady_clock;

// Sent when even the answer cannot be made: needs no allocation.
constexpr std::string_view kOutOfMemory =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n"
    "Connection: close\r\n\r\nout of memory\n";

// Connections accepted per pass of the loop, as a share of the slots: a flood
// of them cannot keep the loop from its clients, and a connection accepted
// in one pass keeps its slot at least into the next, where its request is
// read, however many come in behind it.
constexpr int kAcceptShare = 4;
// A listening socket that cannot accept (no descriptor, no memory) is left
// alone this long.
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr int kBacklog = 1024;

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

// The whole answer: status line, headers and (unless for HEAD) the body.
std::string render(const Response& r, bool withBody) {
  std::string out;
  out.reserve(160 + r.contentType.size() + (withBody ? r.body.size() : 0));
  out += "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += reasonPhrase(r.status);
  out += "\r\nContent-Type: ";
  out += r.contentType;
  out += "\r\nContent-Length: ";
  out += std::to_string(r.body.size());
  out += "\r\nConnection: close\r\n";
  for (const auto& [k, v] : r.headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "\r\n";
  if (withBody) out += r.body;
  return out;
}

Response plain(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.body = std::string(text) + "\n";
  return r;
}

bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Where a line ends in buf from pos: the index of its '\n', or npos.
std::size_t lineEnd(std::string_view buf, std::size_t pos) { return buf.find('\n', pos); }

std::string_view trimCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// What a request's head says, once its request line has been read.
struct RequestLine {
  std::string_view method;
  std::string_view target;
};

// Parses "METHOD SP TARGET SP HTTP/1.x"; on a refusal the status to answer.
std::variant<RequestLine, Response> parseRequestLine(std::string_view line) {
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return plain(400, "bad request line");
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return plain(400, "bad request line");
  RequestLine r{line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1)};
  const std::string_view version = line.substr(sp2 + 1);
  if (!std::all_of(r.method.begin(), r.method.end(), isTokenChar)) return plain(400, "bad request line");
  if (!version.starts_with("HTTP/")) return plain(400, "bad request line");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return plain(505, "only HTTP/1.0 and HTTP/1.1 are served");
  if (r.method != "GET" && r.method != "HEAD" && r.method != "POST") {
    Response refused = plain(405, "only GET, HEAD and POST are served");
    refused.headers.emplace_back("Allow", "GET, HEAD, POST");
    return refused;
  }
  if (!r.target.starts_with('/')) return plain(400, "bad request target");
  for (char c : r.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return plain(400, "bad request target");
  }
  return r;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// One form of a host name for comparing: lower case, without a final dot or
// IPv6 brackets; an IP address in the text form inet_ntop gives it (an IPv4
// address mapped into IPv6 as IPv4).
std::string canonicalHost(std::string_view name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) c = lower(c);
  in6_addr a6{};
  char text[INET6_ADDRSTRLEN] = {};
  if (out.find(':') != std::string::npos && ::inet_pton(AF_INET6, out.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      in_addr a4{};
      std::memcpy(&a4, &a6.s6_addr[12], sizeof a4);
      if (::inet_ntop(AF_INET, &a4, text, sizeof text) != nullptr) return text;
    } else if (::inet_ntop(AF_INET6, &a6, text, sizeof text) != nullptr) {
      return text;
    }
  }
  return out;
}

// The host of a Host header's value without its port: "name", "name:port",
// "[v6]" or "[v6]:port" (the port digits, maybe none); nullopt for anything
// else.
std::optional<std::string_view> hostOfHeader(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string_view host = v;
  std::string_view port;
  if (v.starts_with('[')) {
    const auto close = v.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = v.substr(0, close + 1);
    const std::string_view rest = v.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = v.find(':'); colon != std::string_view::npos) {
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
  }
  if (host.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return host;
}

// The local address of a connected socket as canonicalHost gives it; empty
// when it cannot be read.
std::string localHost(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr = a.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr)
                                             : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&a)->sin_addr);
  if (::inet_ntop(a.ss_family, addr, text, sizeof text) == nullptr) return "";
  return canonicalHost(text);
}

// The address of the peer of a connected socket as canonicalHost gives it;
// empty when it cannot be read.
std::string peerHost(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr = a.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr)
                                             : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&a)->sin_addr);
  if (::inet_ntop(a.ss_family, addr, text, sizeof text) == nullptr) return "";
  return canonicalHost(text);
}

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

std::optional<std::string_view> Request::Header(std::string_view name) const {
  std::string_view rest = head;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = trimCr(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > name.size() && line[name.size()] == ':' && startsWithNoCase(line, name)) {
      return trimBlanks(line.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

int Request::HeaderCount(std::string_view name) const {
  int n = 0;
  std::string_view rest = head;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = trimCr(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > name.size() && line[name.size()] == ':' && startsWithNoCase(line, name)) ++n;
  }
  return n;
}

struct Server::Impl {
  Impl(std::vector<Route> r, Limits l, const Address& address) : routes(std::move(r)), limits(l) {
    hosts = {"localhost", "127.0.0.1", "::1", canonicalHost(address.host)};
    for (const auto& n : address.names) hosts.push_back(canonicalHost(n));
  }

  // A request handed to a handler thread; the loop reads the answer once
  // done is set. Made by the loop, so the handler thread allocates only the
  // answer.
  struct Job {
    const Route* route = nullptr;
    std::string method;
    std::string path;
    std::string query;
    std::string head;
    std::string client;
    Response response;
    bool failed = false;  // the handler ran out of memory
    std::atomic<bool> done{false};
  };

  enum class State { kReading, kHandling, kWriting, kLingering };

  struct Conn {
    UniqueFd fd;
    State state = State::kReading;
    Clock::time_point accepted;
    Clock::time_point deadline;
    std::string in;             // the request head so far, at most maxHeaderBytes
    std::size_t scanned = 0;    // bytes of in whose line ends have been looked at
    std::size_t lineStart = 0;  // where the current header line starts
    int headerLines = 0;
    bool requestLineSeen = false;
    std::size_t requestLineAt = 0;  // where the request line starts in in
    std::size_t requestLineSize = 0;
    int hostHeaders = 0;     // Host header lines seen
    std::size_t hostAt = 0;  // where the value of the (first) Host header starts in in
    std::size_t hostSize = 0;
    std::string out;
    std::string_view pending;  // what is still to send: out, or kOutOfMemory
    bool headOnly = false;
    std::size_t discarded = 0;  // bytes dropped while lingering
    std::shared_ptr<Job> job;
  };

  void Loop();
  void AcceptSome(Clock::time_point now);
  bool MakeRoom();
  void OnReadable(Conn& c, Clock::time_point now);
  void OnHeadProgress(Conn& c, Clock::time_point now);
  void Dispatch(Conn& c, std::string_view method, std::string_view target, std::string_view head,
                Clock::time_point now);
  void Answer(Conn& c, const Response& r, Clock::time_point now);
  void AnswerOutOfMemory(Conn& c, Clock::time_point now);
  void StartWriting(Conn& c, Clock::time_point now);
  void OnWritable(Conn& c, Clock::time_point now);
  void OnLinger(Conn& c, Clock::time_point now);
  void CollectJobs(Clock::time_point now);
  void Expire(Clock::time_point now);
  void HandlerThread();
  // The route of the path for POST (post) or for GET and HEAD.
  const Route* Find(std::string_view path, bool post) const;
  bool ServesHost(const Conn& c, std::string_view value) const;

  std::vector<Route> routes;
  const Limits limits;
  std::vector<std::string> hosts;  // the names a Host header may give, as canonicalHost makes them
  UniqueFd listenFd;
  UniqueFd wakeFd;  // eventfd: a job is done, or the server stops
  CancelSource stopSource;
  Scope stop = stopSource.scope();
  std::atomic<bool> stopping{false};

  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<pollfd> fds;
  std::optional<Clock::time_point> acceptPausedUntil;
  bool acceptTrouble = false;  // logged once until an accept succeeds again

  std::mutex jobsMu;
  std::condition_variable jobsCv;
  std::deque<std::shared_ptr<Job>> jobs;

  bool started = false;  // touched only by the owner
  std::jthread loopThread;
  std::vector<std::jthread> handlers;

  void Wake() {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd.get(), &one, sizeof one);
  }
};

const Route* Server::Impl::Find(std::string_view path, bool post) const {
  const Route* byPrefix = nullptr;
  for (const auto& r : routes) {
    if (r.post != post) continue;
    if (r.path == path) return &r;
    if (r.prefix && path.starts_with(r.path) && (byPrefix == nullptr || r.path.size() > byPrefix->path.size())) {
      byPrefix = &r;
    }
  }
  return byPrefix;
}

bool Server::Impl::ServesHost(const Conn& c, std::string_view value) const {
  const auto host = hostOfHeader(value);
  if (!host) return false;
  const std::string name = canonicalHost(*host);
  if (std::find(hosts.begin(), hosts.end(), name) != hosts.end()) return true;
  return name == localHost(c.fd.get());
}

void Server::Impl::Loop() {
  while (!stopping.load()) {
    try {
      const Clock::time_point now = Clock::now();
      fds.clear();
      fds.push_back({wakeFd.get(), POLLIN, 0});
      const bool accepting = !acceptPausedUntil || now >= *acceptPausedUntil;
      if (accepting) acceptPausedUntil.reset();
      fds.push_back({accepting ? listenFd.get() : -1, POLLIN, 0});
      std::optional<Clock::time_point> next = acceptPausedUntil;
      for (const auto& c : conns) {
        short events = 0;
        switch (c->state) {
          case State::kReading:
          case State::kLingering: events = POLLIN; break;
          case State::kWriting: events = POLLOUT; break;
          case State::kHandling: break;
        }
        fds.push_back({events != 0 ? c->fd.get() : -1, events, 0});
        if (c->state != State::kHandling && (!next || c->deadline < *next)) next = c->deadline;
      }
      int timeout = -1;
      if (next) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
        timeout = static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
      }
      const int rc = ::poll(fds.data(), fds.size(), timeout);
      if (rc < 0) {
        if (errno != EINTR) ::poll(nullptr, 0, 10);  // out of kernel memory: look again shortly
        continue;
      }
      const Clock::time_point then = Clock::now();
      if (fds[0].revents != 0) {
        std::uint64_t n = 0;
        (void)!::read(wakeFd.get(), &n, sizeof n);
      }
      if (stopping.load()) break;
      CollectJobs(then);
      // The clients first, then new connections: those polled above are at
      // the same places in conns still.
      const std::size_t polled = conns.size();
      for (std::size_t i = 0; i < polled; ++i) {
        Conn& c = *conns[i];
        const short re = fds[i + 2].revents;
        if (re == 0 || !c.fd) continue;
        try {
          switch (c.state) {
            case State::kReading: OnReadable(c, then); break;
            case State::kWriting: OnWritable(c, then); break;
            case State::kLingering: OnLinger(c, then); break;
            case State::kHandling: break;
          }
        } catch (const std::bad_alloc&) {
          AnswerOutOfMemory(c, then);
        } catch (...) {
          c.fd.reset();
        }
      }
      if (fds[1].revents != 0) AcceptSome(then);
      Expire(then);
      std::erase_if(conns, [](const std::unique_ptr<Conn>& c) { return !c->fd; });
    } catch (...) {
      // Out of memory between clients (the poll list, say): the clients
      // keep their state, and the loop tries again shortly.
      ::poll(nullptr, 0, 10);
    }
  }
  conns.clear();
}

void Server::Impl::AcceptSome(Clock::time_point now) {
  const int perPass = std::max(1, limits.maxConnections / kAcceptShare);
  for (int i = 0; i < perPass; ++i) {
    UniqueFd fd(::accept4(listenFd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      // No descriptor or no memory: the connection stays queued in the
      // kernel; try again after a pause rather than spinning on it.
      if (!acceptTrouble) {
        acceptTrouble = true;
        log::Warn("Metrics endpoint cannot accept connections", {log::Err(ErrnoError("accept", err))});
      }
      acceptPausedUntil = now + kAcceptPause;
      return;
    }
    acceptTrouble = false;
    if (!MakeRoom()) continue;  // every slot is busy answering: closed at once
    try {
      auto c = std::make_unique<Conn>();
      c->in.reserve(limits.maxHeaderBytes);
      c->fd = std::move(fd);
      c->accepted = now;
      c->deadline = now + limits.readTimeout;
      conns.push_back(std::move(c));
    } catch (const std::bad_alloc&) {
      // Closed unanswered: there is no memory to keep it.
      continue;
    }
    // A client usually sends its request right behind the connection: it
    // may be answered at once.
    Conn& c = *conns.back();
    try {
      OnReadable(c, now);
    } catch (const std::bad_alloc&) {
      AnswerOutOfMemory(c, now);
    } catch (...) {
      c.fd.reset();
    }
  }
}

// At the cap, a connection makes room for the new one: first the oldest that
// has had its answer (lingering), then the oldest still sending its request,
// then the oldest slow to take its answer. False when every slot is waiting
// for a handler.
bool Server::Impl::MakeRoom() {
  if (static_cast<int>(conns.size()) < limits.maxConnections) return true;
  auto rank = [](State s) {
    switch (s) {
      case State::kLingering: return 0;
      case State::kReading: return 1;
      case State::kWriting: return 2;
      case State::kHandling: return 3;
    }
    return 3;
  };
  Conn* victim = nullptr;
  for (const auto& c : conns) {
    if (!c->fd || rank(c->state) == 3) continue;
    if (victim == nullptr || rank(c->state) < rank(victim->state) ||
        (rank(c->state) == rank(victim->state) && c->accepted < victim->accepted)) {
      victim = c.get();
    }
  }
  if (victim == nullptr) return false;
  victim->fd.reset();
  std::erase_if(conns, [](const std::unique_ptr<Conn>& c) { return !c->fd; });
  return true;
}

void Server::Impl::OnReadable(Conn& c, Clock::time_point now) {
  const std::size_t room = limits.maxHeaderBytes - c.in.size();
  if (room == 0) {
    Answer(c, plain(431, "request head too large"), now);
    return;
  }
  char buf[4096];
  const ssize_t n = ::recv(c.fd.get(), buf, std::min(room, sizeof buf), 0);
  if (n == 0) {
    c.fd.reset();  // the client went away before its request was complete
    return;
  }
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.fd.reset();
    return;
  }
  c.in.append(buf, static_cast<std::size_t>(n));  // within the reserved room
  OnHeadProgress(c, now);
}

void Server::Impl::OnHeadProgress(Conn& c, Clock::time_point now) {
  const std::string_view in(c.in);
  for (;;) {
    const std::size_t end = lineEnd(in, c.scanned);
    if (end == std::string_view::npos) break;
    const std::string_view line = trimCr(in.substr(c.lineStart, end - c.lineStart));
    c.scanned = end + 1;
    c.lineStart = end + 1;
    if (!c.requestLineSeen) {
      if (line.empty()) continue;  // line breaks before the request are ignored
      if (line.size() > limits.maxRequestLine) {
        Answer(c, plain(414, "request line too long"), now);
        return;
      }
      auto parsed = parseRequestLine(line);
      if (auto* refused = std::get_if<Response>(&parsed)) {
        Answer(c, *refused, now);
        return;
      }
      // A POST that no route takes is refused before its headers and body.
      if (const auto* rl = std::get_if<RequestLine>(&parsed); rl->method == "POST") {
        if (Find(rl->target.substr(0, rl->target.find('?')), true) == nullptr) {
          Response refused = plain(405, "only GET and HEAD are served here");
          refused.headers.emplace_back("Allow", "GET, HEAD");
          Answer(c, refused, now);
          return;
        }
      }
      c.requestLineSeen = true;
      c.requestLineAt = static_cast<std::size_t>(line.data() - in.data());
      c.requestLineSize = line.size();
      continue;
    }
    if (line.empty()) {
      // The end of the head.
      const auto parsed = parseRequestLine(in.substr(c.requestLineAt, c.requestLineSize));
      const auto* rl = std::get_if<RequestLine>(&parsed);
      if (rl == nullptr) {
        Answer(c, plain(400, "bad request line"), now);
        return;
      }
      if (c.hostHeaders > 1) {
        Answer(c, plain(400, "more than one Host header"), now);
        return;
      }
      if (c.hostHeaders == 1 && !ServesHost(c, in.substr(c.hostAt, c.hostSize))) {
        Answer(c,
               plain(421,
                     "unknown host name (the names this endpoint answers besides its address are set "
                     "by metrics_hosts in config.yaml)"),
               now);
        return;
      }
      const std::size_t headAt = c.requestLineAt + c.requestLineSize;
      Dispatch(c, rl->method, rl->target, in.substr(headAt, static_cast<std::size_t>(line.data() - in.data()) - headAt),
               now);
      return;
    }
    if (++c.headerLines > limits.maxHeaders) {
      Answer(c, plain(431, "too many header lines"), now);
      return;
    }
    if (startsWithNoCase(line, "host:") && c.hostHeaders++ == 0) {
      c.hostAt = static_cast<std::size_t>(line.data() - in.data()) + 5;
      c.hostSize = line.size() - 5;
    }
  }
  c.scanned = in.size();
  if (!c.requestLineSeen && in.size() - c.lineStart > limits.maxRequestLine) {
    Answer(c, plain(414, "request line too long"), now);
    return;
  }
  if (in.size() >= limits.maxHeaderBytes) Answer(c, plain(431, "request head too large"), now);
}

void Server::Impl::Dispatch(Conn& c, std::string_view method, std::string_view target, std::string_view head,
                            Clock::time_point now) {
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  c.headOnly = method == "HEAD";
  const bool post = method == "POST";
  const Route* route = Find(path, post);
  if (route == nullptr) {
    if (Find(path, !post) == nullptr) {
      Answer(c, plain(404, "not found"), now);
      return;
    }
    Response refused = plain(405, post ? "only GET and HEAD are served here" : "only POST is served here");
    refused.headers.emplace_back("Allow", post ? "GET, HEAD" : "POST");
    Answer(c, refused, now);
    return;
  }
  if (route->runs == Runs::kInLoop) {
    Response r;
    try {
      r = route->handler(Request{method, path, query, stop, head, {}});
    } catch (const std::bad_alloc&) {
      AnswerOutOfMemory(c, now);
      return;
    } catch (...) {
      r = plain(500, "internal error");
    }
    Answer(c, r, now);
    return;
  }
  auto job = std::make_shared<Job>();
  job->route = route;
  job->method = std::string(method);
  job->path = std::string(path);
  job->query = std::string(query);
  job->head = std::string(head);
  job->client = peerHost(c.fd.get());
  {
    std::lock_guard lock(jobsMu);
    if (static_cast<int>(jobs.size()) >= limits.maxQueued) {
      job.reset();
    } else {
      jobs.push_back(job);
    }
  }
  if (!job) {
    Answer(c, plain(503, "busy, try again"), now);
    return;
  }
  jobsCv.notify_one();
  c.job = std::move(job);
  c.state = State::kHandling;
}

void Server::Impl::Answer(Conn& c, const Response& r, Clock::time_point now) {
  c.out = render(r, !c.headOnly);
  c.pending = c.out;
  std::string().swap(c.in);
  StartWriting(c, now);
}

void Server::Impl::AnswerOutOfMemory(Conn& c, Clock::time_point now) {
  if (!c.fd) return;
  std::string().swap(c.in);
  std::string().swap(c.out);
  c.pending = kOutOfMemory;
  StartWriting(c, now);
}

void Server::Impl::StartWriting(Conn& c, Clock::time_point now) {
  c.state = State::kWriting;
  c.deadline = now + limits.writeTimeout;
  OnWritable(c, now);
}

void Server::Impl::OnWritable(Conn& c, Clock::time_point now) {
  while (!c.pending.empty()) {
    const ssize_t n = ::send(c.fd.get(), c.pending.data(), c.pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) c.fd.reset();
      return;
    }
    c.pending.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string().swap(c.out);
  // Done: what the client still sends is read and dropped for a moment, so
  // that closing with unread bytes does not reset the answer away.
  ::shutdown(c.fd.get(), SHUT_WR);
  c.state = State::kLingering;
  c.deadline = now + limits.lingerTimeout;
}

void Server::Impl::OnLinger(Conn& c, Clock::time_point) {
  char buf[4096];
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      c.discarded += static_cast<std::size_t>(n);
      if (c.discarded >= limits.lingerBytes) {
        c.fd.reset();
        return;
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    c.fd.reset();  // the end of what the client sends, or a reset
    return;
  }
}

void Server::Impl::CollectJobs(Clock::time_point now) {
  for (auto& cp : conns) {
    Conn& c = *cp;
    if (c.state != State::kHandling || !c.job || !c.job->done.load()) continue;
    const std::shared_ptr<Job> job = std::move(c.job);
    try {
      if (job->failed) {
        AnswerOutOfMemory(c, now);
      } else {
        Answer(c, job->response, now);
      }
    } catch (const std::bad_alloc&) {
      AnswerOutOfMemory(c, now);
    }
  }
}

void Server::Impl::Expire(Clock::time_point now) {
  for (auto& cp : conns) {
    Conn& c = *cp;
    if (!c.fd || c.state == State::kHandling || now < c.deadline) continue;
    if (c.state == State::kReading) {
      // Told why, if the socket takes it at once; never waited for.
      static constexpr std::string_view kTimedOut =
          "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 21\r\n"
          "Connection: close\r\n\r\nrequest not complete\n";
      (void)::send(c.fd.get(), kTimedOut.data(), kTimedOut.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    c.fd.reset();
  }
}

void Server::Impl::HandlerThread() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(jobsMu);
      jobsCv.wait(lock, [&] { return stopping.load() || !jobs.empty(); });
      if (stopping.load()) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    try {
      job->response = job->route->handler(Request{job->method, job->path, job->query, stop, job->head, job->client});
    } catch (const std::bad_alloc&) {
      job->failed = true;
    } catch (...) {
      try {
        job->response = plain(500, "internal error");
      } catch (...) {
        job->failed = true;
      }
    }
    job->done.store(true);
    Wake();
  }
}

Result<std::unique_ptr<Server>> Server::Start(const Address& address, std::shared_ptr<Registry> registry,
                                              std::vector<Route> extra, Limits limits) {
  auto s = Bind(address, std::move(registry), std::move(extra), limits);
  if (!s) return s;
  if (auto st = (*s)->Start(); !st) return Fail(std::move(st.error()));
  return s;
}

Result<std::unique_ptr<Server>> Server::StartRoutes(const Address& address, std::vector<Route> routes, Limits limits) {
  auto s = BindRoutes(address, std::move(routes), limits);
  if (!s) return s;
  if (auto st = (*s)->Start(); !st) return Fail(std::move(st.error()));
  return s;
}

Result<std::unique_ptr<Server>> Server::Bind(const Address& address, std::shared_ptr<Registry> registry,
                                             std::vector<Route> extra, Limits limits) {
  std::vector<Route> routes;
  try {
    routes.push_back({"/metrics",
                      [registry](const Request&) {
                        Response r;
                        r.contentType = "text/plain; version=0.0.4; charset=utf-8";
                        r.body = registry->Render();
                        return r;
                      },
                      Runs::kOnHandlerThread});
    routes.push_back({"/healthz",
                      [registry](const Request&) {
                        auto h = registry->CheckHealth();
                        return plain(h.ok ? 200 : 503, h.reason);
                      },
                      Runs::kInLoop});
    for (auto& r : extra) routes.push_back(std::move(r));
  } catch (const std::bad_alloc&) {
    return Fail("failed to start the metrics endpoint: out of memory");
  }
  return BindRoutes(address, std::move(routes), limits);
}

Result<std::unique_ptr<Server>> Server::BindRoutes(const Address& address, std::vector<Route> routes, Limits limits) {
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (!routes[i].handler) return Fail("route " + routes[i].path + " has no handler");
    for (std::size_t j = 0; j < i; ++j) {
      if (routes[j].path == routes[i].path && routes[j].post == routes[i].post) {
        return Fail("route " + routes[i].path + " is registered twice");
      }
    }
  }
  limits.maxConnections = std::max(limits.maxConnections, 1);
  limits.handlerThreads = std::max(limits.handlerThreads, 1);
  limits.maxRequestLine = std::clamp<std::size_t>(limits.maxRequestLine, 16, limits.maxHeaderBytes);

  const std::string where = address.host + ":" + std::to_string(address.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail("failed to listen on " + where + ": " + ::gai_strerror(rc));
  }
  UniqueFd listenFd;
  int err = 0;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      err = errno;
      continue;
    }
    // Not SO_REUSEPORT: a second process on the same address must fail
    // rather than share the port.
    int yes = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), kBacklog) != 0) {
      err = errno;
      continue;
    }
    listenFd = std::move(fd);
    break;
  }
  ::freeaddrinfo(found);
  if (!listenFd) return Fail("failed to listen on " + where + ": " + std::strerror(err != 0 ? err : EINVAL));

  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(listenFd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return Fail("failed to listen on " + where + ": " + std::strerror(errno));
  }
  const int boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                    : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  UniqueFd wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeFd) return Fail("failed to start the metrics endpoint: " + std::string(std::strerror(errno)));

  std::unique_ptr<Server> s(new Server());
  s->impl_ = std::make_unique<Impl>(std::move(routes), limits, address);
  s->port_ = boundPort;
  Impl* impl = s->impl_.get();
  impl->listenFd = std::move(listenFd);
  impl->wakeFd = std::move(wakeFd);
  impl->conns.reserve(static_cast<std::size_t>(limits.maxConnections));
  impl->fds.reserve(static_cast<std::size_t>(limits.maxConnections) + 2);
  return s;
}

Status Server::Start() {
  if (!impl_ || impl_->started) return {};
  impl_->started = true;
  Impl* impl = impl_.get();
  for (int i = 0; i < impl->limits.handlerThreads; ++i) {
    auto t = StartThread("metrics-handler", [impl] { impl->HandlerThread(); });
    if (!t) {
      Stop(StopSoon());
      return Fail("failed to start the metrics endpoint", std::move(t.error()));
    }
    impl->handlers.push_back(std::move(*t));
  }
  auto t = StartThread("metrics", [impl] { impl->Loop(); });
  if (!t) {
    Stop(StopSoon());
    return Fail("failed to start the metrics endpoint", std::move(t.error()));
  }
  impl->loopThread = std::move(*t);
  return {};
}

Server::~Server() { Stop(StopSoon()); }

void Server::Stop(Deadline) {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->jobsMu);
    impl_->stopping.store(true);
  }
  impl_->stopSource.Cancel();
  impl_->jobsCv.notify_all();
  impl_->Wake();
  if (impl_->loopThread.joinable()) impl_->loopThread.join();
  for (auto& t : impl_->handlers) {
    if (t.joinable()) t.join();
  }
}

}  // namespace drovane::metrics
