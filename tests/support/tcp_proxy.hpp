// A TCP relay between a client and a server on 127.0.0.1 that a test can
// break on purpose: refuse new connections, cut all open ones, cut the
// connection that is about to send a given text (before it reaches the
// server, or just after), or freeze the open connections (nothing more is
// forwarded either way and nothing is closed, as in a partition), or go
// silent altogether, as a peer whose packets are dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace drovane::test {

// A port on 127.0.0.1 that was free a moment ago (nothing listens on it).
int FreePort();

class TcpProxy {
 public:
  explicit TcpProxy(int upstream_port);
  // Relays to a server's unix socket (for example PostgreSQL's
  // "<dir>/.s.PGSQL.<port>"), which a test in a network namespace of its own
  // still reaches.
  explicit TcpProxy(std::string upstream_unix_path);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }

  // While on, every new connection is closed as soon as it is accepted.
  void Refuse(bool on);
  // Closes every open connection; returns once they are closed.
  void CutAll();
  // The next chunk from a client that contains text closes that connection
  // instead of being forwarded. One shot.
  void CutOn(std::string text);
  // The next chunk from a client that contains text is forwarded to the
  // server, and then that connection is closed before any answer reaches the
  // client. One shot.
  void CutAfter(std::string text);
  // While on, connections open at the time are neither forwarded nor closed:
  // what is sent on them waits unread. Connections made later work. Turning
  // it off forwards again on the frozen connections (a healed partition).
  // Returns once the relay has done it.
  void Freeze(bool on);
  // While on, the relay is a peer that says nothing: the open connections
  // are frozen (as Freeze), and new ones are accepted and then neither
  // forwarded nor answered nor closed, so that a client's start-up waits.
  // Turning it off forwards again on the frozen connections; the silent new
  // ones are closed. Returns once the relay has done it.
  void Silence(bool on);
  // Connections accepted so far (refused ones included).
  int Accepted() const;
  // Frozen connections on which something waits unread, sent by the
  // client or by the server: a statement waits for its answer.
  int Stalled();
  // Connections accepted while silent on which the client has sent
  // something (a start-up waiting for its answer).
  int Unanswered();

 private:
  struct Pair {
    int client;
    int server;
    bool frozen = false;
  };
  void Start();
  void Run();
  void Wake();
  void ClosePair(std::size_t i);
  int Count(int TcpProxy::*what);

  int upstream_port_ = 0;
  std::string upstream_unix_path_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool refuse_ = false;
  std::uint64_t cut_requested_ = 0;
  std::uint64_t cut_done_ = 0;
  std::string cut_on_;
  std::string cut_after_;
  int freeze_ = 0;  // 1: freeze the open pairs; -1: thaw them; 0: nothing to do
  int accepted_ = 0;
  int silence_ = 0;  // 1: go silent; -1: speak again; 0: nothing to do
  bool silent_ = false;
  // Stalled and Unanswered ask the relay thread, which counts.
  std::uint64_t count_requested_ = 0;
  std::uint64_t count_done_ = 0;
  int stalled_ = 0;
  int unanswered_count_ = 0;

  std::vector<Pair> pairs_;      // owned by the relay thread
  std::vector<int> unanswered_;  // accepted while silent; owned by the relay thread
  std::thread thread_;
};

}  // namespace drovane::test
