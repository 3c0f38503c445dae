/*
 * Relays bytes between clients and one upstream server from a single thread, which owns the open
 * connections and closes or freezes them on request. The public methods run on the test's thread:
 * they leave a request under mu_, and those that must see it done wake the relay through an
 * eventfd and wait on cv_. Run polls the listening socket, the eventfd and both ends of each pair,
 * serves the requests first, then accepts, then forwards. pairs_ and unanswered_ have no lock, so
 * other threads must not touch them while the relay runs.
 */
#include "support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include <gtest/gtest.h>

#include "support/loopback.hpp"

namespace drovane::test {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The bind left the port at 0, so the kernel chose one, and getsockname filled it in. As the
  // socket is closed again, another process may take the port before the caller does.
  return ntohs(addr.sin_port);
}
namespace {

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // send may take a part of the bytes, hence the loop; MSG_NOSIGNAL turns a vanished peer into
    // an error instead of a SIGPIPE that would end the test.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, 1000);
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

int ConnectUpstream(int port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  // Without Nagle's delay small messages pass on at once, so the relay adds little waiting of its
  // own.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for a terminating zero, which the zeroed addr supplies: with the 108 bytes
  // of Linux, 107 characters fit.
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return -1;
  }
  path.copy(addr.sun_path, path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TcpProxy::TcpProxy(int upstream_port) : upstream_port_(upstream_port) { Start(); }

TcpProxy::TcpProxy(std::string upstream_unix_path) : upstream_unix_path_(std::move(upstream_unix_path)) { Start(); }

void TcpProxy::Start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ADD_FAILURE() << "proxy: cannot listen";
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, because Run reads the descriptors without a lock and they must be set before it
  // begins.
  thread_ = std::thread([this] { Run(); });
}

TcpProxy::~TcpProxy() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  Wake();
  // Once the relay thread has ended, the lists belong to this thread and can be closed without a
  // lock.
  thread_.join();
  for (auto& p : pairs_) {
    ::close(p.client);
    ::close(p.server);
  }
  for (int c : unanswered_) ::close(c);
  ::close(listen_fd_);
  ::close(wake_fd_);
}

void TcpProxy::Wake() {
  // An eventfd adds up what is written, so several wakes before the relay looks merge into one.
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void TcpProxy::Refuse(bool on) {
  std::lock_guard lock(mu_);
  refuse_ = on;
}

void TcpProxy::CutAll() {
  std::unique_lock lock(mu_);
  // Each call takes a number and waits until the relay has served at least that one. If two
  // callers take 1 and 2 before the relay looks, one round sets cut_done_ to 2 and releases both.
  std::uint64_t want = ++cut_requested_;
  lock.unlock();
  Wake();
  lock.lock();
  cv_.wait(lock, [&] { return cut_done_ >= want; });
}

void TcpProxy::CutOn(std::string text) {
  std::lock_guard lock(mu_);
  cut_on_ = std::move(text);
}

void TcpProxy::CutAfter(std::string text) {
  std::lock_guard lock(mu_);
  cut_after_ = std::move(text);
}

void TcpProxy::Freeze(bool on) {
  {
    std::lock_guard lock(mu_);
    // The relay sets this back to 0 once it has marked the pairs, and the wait below looks for
    // that.
    freeze_ = on ? 1 : -1;
  }
  Wake();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return freeze_ == 0; });
}

void TcpProxy::Silence(bool on) {
  {
    std::lock_guard lock(mu_);
    silence_ = on ? 1 : -1;
  }
  Wake();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return silence_ == 0; });
}

namespace {

// Whether the peer has sent bytes that wait unread on fd.
bool HasUnread(int fd) {
  // FIONREAD tells how many bytes wait without taking them, so a frozen connection keeps its data.
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

int TcpProxy::Count(int TcpProxy::*what) {
  std::unique_lock lock(mu_);
  const std::uint64_t want = ++count_requested_;
  lock.unlock();
  Wake();
  lock.lock();
  cv_.wait(lock, [&] { return count_done_ >= want; });
  // Read while the lock is still held from the wait, so the relay cannot be halfway through
  // another count.
  return this->*what;
}

int TcpProxy::Stalled() { return Count(&TcpProxy::stalled_); }

int TcpProxy::Unanswered() { return Count(&TcpProxy::unanswered_count_); }

int TcpProxy::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void TcpProxy::ClosePair(std::size_t i) {
  ::shutdown(pairs_[i].client, SHUT_RDWR);
  ::close(pairs_[i].client);
  ::close(pairs_[i].server);
  // Later pairs move down by one, so a caller walking by index must stop or go from the back.
  pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
}

void TcpProxy::Run() {
  std::array<char, 65536> buf{};
  for (;;) {
    // Rebuilt each round: entry 0 is the listening socket, 1 the eventfd, and pair i has its
    // client at 2 + 2i and its server at 3 + 2i.
    std::vector<pollfd> fds;
    fds.push_back({listen_fd_, POLLIN, 0});
    fds.push_back({wake_fd_, POLLIN, 0});
    for (const auto& p : pairs_) {
      // A frozen pair is not read: what is sent waits in the buffers.
      const short events = p.frozen ? 0 : POLLIN;
      fds.push_back({p.client, events, 0});
      fds.push_back({p.server, events, 0});
    }
    int r = ::poll(fds.data(), fds.size(), -1);
    // After EINTR the revents are still 0 from the setup, so the round serves requests and
    // forwards nothing.
    if (r < 0 && errno != EINTR) return;
    // The wake is taken before the requests are looked at, so that one made
    // after the look wakes the next poll.
    if (fds[1].revents != 0) {
      // Reading sets the counter back to 0; left unread, it would make each following poll return
      // at once.
      std::uint64_t v;
      [[maybe_unused]] auto n = ::read(wake_fd_, &v, sizeof v);
    }

    {
      std::unique_lock lock(mu_);
      if (stop_) return;
      if (cut_done_ < cut_requested_) {
        while (!pairs_.empty()) ClosePair(pairs_.size() - 1);
        cut_done_ = cut_requested_;
        cv_.notify_all();
        continue;  // the descriptors polled above are gone
      }
      if (freeze_ != 0) {
        // Marks the pairs open now; one accepted later starts with frozen false and is forwarded.
        for (auto& p : pairs_) p.frozen = freeze_ > 0;
        freeze_ = 0;
        cv_.notify_all();
      }
      if (silence_ != 0) {
        silent_ = silence_ > 0;
        // Ending the silence thaws all pairs, including those that Freeze had stopped earlier.
        for (auto& p : pairs_) p.frozen = silent_;
        if (!silent_) {
          for (int c : unanswered_) ::close(c);
          unanswered_.clear();
        }
        silence_ = 0;
        cv_.notify_all();
      }
      if (count_done_ < count_requested_) {
        stalled_ = 0;
        // A pair counts once even if both its ends have unread bytes.
        for (const auto& p : pairs_) stalled_ += p.frozen && (HasUnread(p.client) || HasUnread(p.server)) ? 1 : 0;
        unanswered_count_ = 0;
        for (int c : unanswered_) unanswered_count_ += HasUnread(c) ? 1 : 0;
        count_done_ = count_requested_;
        cv_.notify_all();
      }
    }
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        bool refuse;
        bool silent;
        {
          std::lock_guard lock(mu_);
          ++accepted_;
          // Copied under the lock, so that connecting upstream below does not hold up the test's
          // calls.
          refuse = refuse_;
          silent = silent_;
        }
        // Stays -1 when refusing, so a refused client and one whose upstream connection failed are
        // closed by the same branch.
        int s = -1;
        if (silent && !refuse) {
          // Held open and never read: the client waits for an answer.
          unanswered_.push_back(c);
          // Skipping the relay step loses nothing: poll reports unread data again in the next
          // round.
          continue;
        }
        if (!refuse)
          s = upstream_unix_path_.empty() ? ConnectUpstream(upstream_port_) : ConnectUnix(upstream_unix_path_);
        if (s < 0) {
          ::close(c);
        } else {
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          pairs_.push_back({c, s});
        }
      }
    }
    // Relay, walking the pairs that were polled; a closed pair ends the round.
    std::size_t polled = (fds.size() - 2) / 2;
    for (std::size_t i = 0; i < polled && i < pairs_.size(); ++i) {
      const pollfd& fc = fds[2 + 2 * i];
      const pollfd& fs = fds[3 + 2 * i];
      // poll reports POLLHUP and POLLERR even for a pair that asked for no events.
      if (pairs_[i].frozen) {
        // Only a reset connection shows up here; it is gone for good.
        if (((fc.revents | fs.revents) & (POLLHUP | POLLERR)) != 0) {
          ClosePair(i);
          break;
        }
        continue;
      }
      bool closed = false;
      if (fc.revents != 0) {
        ssize_t n = ::recv(pairs_[i].client, buf.data(), buf.size(), 0);
        bool cut = false;
        bool cut_after = false;
        if (n > 0) {
          std::lock_guard lock(mu_);
          // The texts are searched in one received chunk at a time, so one split over two reads is
          // not found.
          std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
          // cut_on_ goes first: a chunk holding both texts uses it up and leaves cut_after_ set
          // for a later chunk.
          if (!cut_on_.empty() && chunk.find(cut_on_) != std::string_view::npos) {
            cut_on_.clear();
            cut = true;
          } else if (!cut_after_.empty() && chunk.find(cut_after_) != std::string_view::npos) {
            cut_after_.clear();
            cut_after = true;
          }
        }
        // The order decides what the server sees: an ended stream or a cut stops before WriteAll,
        // so the chunk is dropped, while cut_after is tested once the chunk has been written.
        if (n <= 0 || cut || !WriteAll(pairs_[i].server, buf.data(), static_cast<std::size_t>(n)) || cut_after) {
          closed = true;
        }
      }
      // A pair closed above is not read here, which keeps the server's answer from the client
      // after cut_after.
      if (!closed && fs.revents != 0) {
        ssize_t n = ::recv(pairs_[i].server, buf.data(), buf.size(), 0);
        if (n <= 0 || !WriteAll(pairs_[i].client, buf.data(), static_cast<std::size_t>(n))) closed = true;
      }
      if (closed) {
        ClosePair(i);
        // The erase has shifted the pairs, so fds no longer lines up with them; the remaining ones
        // get their turn after the next poll.
        break;
      }
    }
  }
}

}  // namespace drovane::test
