/*
 * Drives one PostgreSQL connection through libpq's non-blocking calls, so that waiting for the
 * server can end on a cancelled scope or a deadline. Open connects and configures; a statement
 * then passes ReadyToSend, is sent, flushed, and its results are read until libpq hands back null.
 * When an exchange fails midway, Abandon marks the connection broken and posts a cancel request to
 * the shared Canceller, whose thread sends it from a forked child. Each connection remembers the
 * names it has prepared. A pipeline read only in part stays in rest_, and new statements are
 * refused until the remainder is read.
 */
#include "db/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/lifecycle.hpp"

namespace drovane::db {
namespace {

// libpq's message on one line: a line break with an indented line after it
// (libpq's "\n\tIs the server running ...") becomes a blank, one between two
// messages (one per address tried) becomes "; ". White space at the end goes.
std::string TrimMessage(const char* text) {
  // A string_view must not be built from a null pointer, so null becomes an empty text here.
  const std::string_view in = text == nullptr ? std::string_view() : std::string_view(text);
  auto space = [](char c) { return c == '\n' || c == ' ' || c == '\t' || c == '\r'; };
  std::string s;
  s.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\n' && in[i] != '\r') {
      s += in[i];
      continue;
    }
    // From a line break, j runs over the whole run of breaks and then over the white space that
    // follows. "a\n\tb" is indented after the break and gives "a b"; "a\nb" is not and gives "a;
    // b". A break with nothing behind it adds nothing.
    std::size_t j = i;
    while (j < in.size() && (in[j] == '\n' || in[j] == '\r')) ++j;
    const bool indented = j < in.size() && (in[j] == '\t' || in[j] == ' ');
    while (j < in.size() && space(in[j])) ++j;
    if (j < in.size()) s += indented ? " " : "; ";
    // The loop's own ++i then lands on j, the first character of the next line's text.
    i = j - 1;
  }
  while (!s.empty() && space(s.back())) s.pop_back();
  return s;
}

// Takes the place of libpq's default notice processor, which prints to stderr.
void IgnoreNotice(void*, const char*) {}

// Rounds up, so 0.3 ms left gives 1 and a result of 0 means that the time has passed; callers rely
// on that to tell expiry from a short wait. The cap keeps the value within int for poll. A wait
// longer than the cap only costs an extra round, because callers compute the rest anew.
int MillisUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  if (left <= 0) return 0;
  if (left > 1'000'000'000) return 1'000'000'000;
  return static_cast<int>(left);
}

}  // namespace

// ---- Canceller ----

Canceller::Canceller() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Stops the worker before anything it uses goes away. stop_ is set under mu_ so that Loop cannot
// check it, miss the change and then sleep through the notification.
Canceller::~Canceller() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The worker may be inside Send, waiting in poll and not on cv_; the eventfd wakes it there.
  // Nothing reads the eventfd back, so it stays readable and also ends a Send that starts polling
  // after this write.
  if (wake_) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  // These requests were never sent. After the join no other thread takes from the queue, so it is
  // read without the lock.
  for (PGcancel* c : queue_) PQfreeCancel(c);
}

// Takes ownership of cancel: it is queued for Loop, or freed at once when the canceller is
// stopping. Null is accepted because PQgetCancel returns null when it fails.
void Canceller::Post(PGcancel* cancel) {
  if (cancel == nullptr) return;
  std::lock_guard lock(mu_);
  if (stop_) {
    PQfreeCancel(cancel);
    return;
  }
  queue_.push_back(cancel);
  // The thread is started by the first request. Doing this under mu_ keeps two callers from both
  // starting one; the new thread waits at the same mutex until Post returns.
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { Loop(); });
    NameThread(thread_.native_handle(), "pg-cancel");
  }
  cv_.notify_one();
}

// Takes one request at a time and releases mu_ before sending, so Post does not have to wait while
// a request is under way.
void Canceller::Loop() {
  for (;;) {
    PGcancel* c = nullptr;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Looked at before the queue, so stopping does not first work through the waiting requests;
      // the destructor frees them.
      if (stop_) return;
      c = queue_.front();
      queue_.pop_front();
    }
    Send(c);  // best effort: the connection is discarded anyway
    PQfreeCancel(c);
  }
}

// PQcancel blocks and takes no time limit. In a child process it can be ended with SIGKILL, after
// kCancelLimit or when the canceller is destroyed, without harm to this process.
void Canceller::Send(PGcancel* cancel) {
  // Taken before the fork so the child can compare it with getppid(). If the parent died before
  // prctl took effect, no death signal would come, but the parent pid has changed and the child
  // exits.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child of a process with many threads may make only
    // async-signal-safe calls, which PQcancel is. It ends with the thread
    // that waits for it, should the service be killed.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(0);
    // The request opens a socket of its own; the service's descriptors
    // (connections, a command's input pipe) must not stay open here.
    if (::syscall(SYS_close_range, 0U, ~0U, 0U) != 0) {
      // Fallback for a kernel that lacks close_range: descriptors are closed one by one, up to
      // number 65535.
      for (int fd = 0; fd < 65536; ++fd) ::close(fd);
    }
    char buf[256];
    (void)PQcancel(cancel, buf, sizeof buf);
    ::_exit(0);
  }
  // Without a child the request is dropped; Loop still frees it.
  if (pid < 0) return;
  // A pidfd becomes readable when the child exits, so poll below returns at that moment.
  const UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto limit = Clock::now() + kCancelLimit;
  for (;;) {
    // This also reaps the child, so no zombie is left when it ends by itself.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    const int left = MillisUntil(limit);
    if (left == 0) break;
    // Without a pidfd (an old kernel) the child is looked at every 50 ms.
    pollfd fds[2] = {{exited.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // With 200 ms left and no pidfd this waits 50 ms, then the loop tries waitpid again; with a
    // pidfd it waits the full 200 ms or until something happens. An interrupted poll also goes
    // round again, with the time left computed afresh.
    const int r = ::poll(fds, 2, exited ? left : std::min(left, 50));
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && fds[1].revents != 0) break;  // the canceller is destroyed
  }
  ::kill(pid, SIGKILL);
  // Reached on timeout, on a poll failure or on shutdown. An exited child keeps its pid until it
  // is waited for, so the kill above fits even one that ended a moment ago. The wait has to be
  // repeated when a signal interrupts it, or the child would stay a zombie.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
}

// ---- errors ----

Error ServerError(const PGresult* result) {
  // A result that libpq made itself, for example after losing the connection, lacks these fields;
  // its plain message is then used and the error carries no code. A server error reads like:
  // ERROR: relation "x" does not exist (SQLSTATE 42P01).
  const char* msg = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (msg == nullptr || code == nullptr) {
    std::string text = TrimMessage(PQresultErrorMessage(result));
    if (text.empty()) text = "statement failed";
    return Error(std::move(text));
  }
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  std::string text = std::string(severity != nullptr ? severity : "ERROR") + ": " + msg + " (SQLSTATE " + code + ")";
  // The code is also attached on its own, so that callers need not search the text for it.
  return Error(std::move(text)).WithCode(code);
}

namespace {
// What one result of a statement is. Kept: an answer, the last of which the
// statement returns. The two error kinds put their error in *err unless an
// earlier one is there (the first error wins). Copy: a COPY, which this
// connection cannot carry on with.
enum class ResultSort { kKept, kServerError, kOtherError, kCopy };

ResultSort SortResult(const PGresult* r, std::optional<Error>* err) {
  switch (PQresultStatus(r)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY: return ResultSort::kKept;
    case PGRES_FATAL_ERROR:
    case PGRES_BAD_RESPONSE:
      if (!*err) *err = ServerError(r);
      return ResultSort::kServerError;
    case PGRES_PIPELINE_ABORTED:  // skipped after an earlier failure, which is reported
      if (!*err) *err = Error("statement skipped after an earlier failure");
      return ResultSort::kOtherError;
    case PGRES_COPY_IN:
    case PGRES_COPY_OUT:
    case PGRES_COPY_BOTH: return ResultSort::kCopy;
    default:
      // Statuses without a case above, such as PGRES_SINGLE_TUPLE, become errors, so a kind of
      // result that the callers do not handle is not returned as an answer.
      if (!*err) *err = Error(std::string("unexpected result: ") + PQresStatus(PQresultStatus(r)));
      return ResultSort::kOtherError;
  }
}
}  // namespace

// Besides building the error from libpq's message, this sets broken_ when libpq has given the
// connection up. In Abandon(ConnectionError(...)) it runs first, so for a dead connection Abandon
// finds broken_ set and posts no cancel request.
Error Connection::ConnectionError(std::string_view fallback) {
  std::string text = TrimMessage(PQerrorMessage(conn_));
  if (text.empty()) text = std::string(fallback);
  if (PQstatus(conn_) == CONNECTION_BAD) broken_ = true;
  return Error(std::move(text));
}

// For failures after something was sent: answers may still be on their way, so the connection
// cannot take another statement. The first call also asks the server to stop its work; the error
// passes through unchanged.
Error Connection::Abandon(Error why) {
  if (!broken_) {
    broken_ = true;
    // PQgetCancel makes a separate object holding what the request needs, so it can be sent after
    // this connection is closed.
    if (shared_ != nullptr) shared_->canceller.Post(PQgetCancel(conn_));
  }
  return why;
}

// ---- connecting ----

Result<std::unique_ptr<Connection>> Connection::Open(const Scope& scope, const Scope& pool_scope,
                                                     const ConnectSpec& spec, PoolShared* shared, bool unnamed) {
  if (scope.Cancelled()) return Fail(scope.Err());
  if (pool_scope.Cancelled()) return Fail(pool_scope.Err());
  // Two parallel arrays, ended by null as libpq expects. They point into spec's strings, which
  // must stay alive during the call below.
  std::vector<const char*> kw;
  std::vector<const char*> vals;
  for (std::size_t i = 0; i < spec.keywords.size(); ++i) {
    kw.push_back(spec.keywords[i].c_str());
    vals.push_back(spec.values[i].c_str());
  }
  kw.push_back(nullptr);
  vals.push_back(nullptr);
  PGconn* raw = PQconnectStartParams(kw.data(), vals.data(), 0);
  if (raw == nullptr) return Fail("out of memory allocating a connection");
  // From here the Connection owns raw, so the early returns below close it through the destructor.
  std::unique_ptr<Connection> c(new Connection(raw, shared));
  c->unnamed_ = unnamed;
  if (PQstatus(raw) == CONNECTION_BAD) return Fail(c->ConnectionError("connection failed"));

  // With PQconnectPoll, libpq leaves connect_timeout to its caller. With 10 s, an attempt on a new
  // socket gets 10 s of its own counted from when that socket is noticed; 0 means no deadline.
  auto new_deadline = [&]() -> Deadline {
    if (spec.connect_timeout.count() <= 0) return std::nullopt;
    return Clock::now() + spec.connect_timeout;
  };
  Deadline deadline = new_deadline();
  int sock = PQsocket(raw);
  // libpq asks that the first round behave as if PQconnectPoll had returned PGRES_POLLING_WRITING:
  // wait until the socket is writable, then poll.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return Fail(c->ConnectionError("connection failed"));
    short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (auto w = c->Wait(scope, events, deadline, &pool_scope); !w) return Fail(w.error());
    st = PQconnectPoll(raw);
    if (PQsocket(raw) != sock) {  // libpq moved on to the next address: its own timeout
      sock = PQsocket(raw);
      deadline = new_deadline();
    }
  }
  if (auto s = c->Configure(scope, pool_scope); !s) return Fail(s.error());
  // Reached only when connecting and configuring both succeeded, so failed attempts are not
  // counted. Relaxed order is enough, as the counter guards no other data.
  if (shared != nullptr) shared->opened.fetch_add(1, std::memory_order_relaxed);
  return c;
}

// Runs once the handshake is complete and before the connection is handed out; a failure here
// makes Open fail and closes the connection.
Status Connection::Configure(const Scope& scope, const Scope& pool_scope) {
  PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
  int fd = PQsocket(conn_);
  int flags = ::fcntl(fd, F_GETFD);
  // Close-on-exec keeps the socket from passing to a program that this process starts.
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  // In this mode the send calls and PQflush return when the socket is full. Flush can then wait in
  // poll, where a cancelled scope is noticed.
  if (PQsetnonblocking(conn_, 1) != 0)
    return Fail(ConnectionError("cannot switch the connection to non-blocking mode"));
  // Timestamps are read from their text form, which must be ISO.
  const char* style = PQparameterStatus(conn_, "DateStyle");
  // Only the first three characters count: "ISO, MDY" passes, "SQL, DMY" does not. A server that
  // reports no DateStyle is treated like one with a wrong style.
  if (style == nullptr || std::strncmp(style, "ISO", 3) != 0) {
    if (unnamed_) {
      // A session setting would stay behind on a server connection that
      // other clients of the pooler get next, and would be missing from the
      // one this client gets.
      return Fail(std::string("the server's DateStyle is \"") + (style != nullptr ? style : "") +
                  "\", and with transaction_pooling the service sends no session setting: set DateStyle to ISO "
                  "for the database or the role (ALTER ROLE ... SET DateStyle = 'ISO')");
    }
    // Simple watches only scope, so the pool's scope is checked here, just before the extra
    // exchange.
    if (pool_scope.Cancelled()) return Fail(pool_scope.Err());
    auto r = Simple(scope, "SET DateStyle TO ISO");
    if (!r) return Fail(r.error());
  }
  return {};
}

Connection::~Connection() { PQfinish(conn_); }

// ---- waiting ----

Status Connection::Wait(const Scope& scope, short events, Deadline deadline, const Scope* also) {
  // Returns success only when the socket has an event. Cancellation is checked before the socket
  // on each round and so wins over data that is ready. Failing here does not mark the connection
  // broken, except when it has no socket; a caller in the middle of an exchange does that through
  // Abandon.
  for (;;) {
    if (scope.Cancelled()) return Fail(scope.Err());
    if (also != nullptr && also->Cancelled()) return Fail(also->Err());
    int sock = PQsocket(conn_);
    if (sock < 0) {
      broken_ = true;
      return Fail("connection is closed");
    }
    // poll skips an entry whose descriptor is -1; the third is filled in only when a second scope
    // is given.
    pollfd fds[3] = {{sock, events, 0}, {scope.Fd(), POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t n = 2;
    if (also != nullptr) {
      fds[2].fd = also->Fd();
      n = 3;
    }
    int timeout = -1;
    if (deadline) {
      // An expired deadline fails before poll is called, even if the socket already has data.
      timeout = MillisUntil(*deadline);
      if (timeout == 0) return Fail("timeout expired");
    }
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", errno));
    }
    if (r == 0) continue;  // deadline checked at the top of the next round
    // A scope's descriptor fired, so the check at the top of the next round returns that scope's
    // error.
    if (fds[1].revents != 0 || (n == 3 && fds[2].revents != 0)) continue;
    // Errors and hang-ups count as ready too; the libpq call that follows the wait then finds out
    // what happened.
    if (fds[0].revents != 0) return {};
  }
}

// Returns once libpq's output buffer is empty. Failure abandons the connection, as part of the
// request may already be with the server.
Status Connection::Flush(const Scope& scope, Deadline deadline) {
  for (;;) {
    int r = PQflush(conn_);
    if (r == 0) return {};
    if (r < 0) return Fail(Abandon(ConnectionError("could not send data to server")));
    // Waits for reading as well: a server that is blocked sending results reads no more of the
    // request until this side takes some. Waiting for room to write alone could leave both sides
    // stuck.
    if (auto w = Wait(scope, POLLIN | POLLOUT, deadline); !w) return Fail(Abandon(w.error()));
    if (PQconsumeInput(conn_) == 0) return Fail(Abandon(ConnectionError("could not receive data from server")));
  }
}

// After success PQgetResult returns without blocking, which is why it is called before every read
// of a result.
Status Connection::AwaitResult(const Scope& scope, Deadline deadline) {
  while (PQisBusy(conn_) != 0) {
    if (auto w = Wait(scope, POLLIN, deadline); !w) return Fail(Abandon(w.error()));
    if (PQconsumeInput(conn_) == 0) return Fail(Abandon(ConnectionError("could not receive data from server")));
  }
  return {};
}

// Reads to the null that ends the exchange, since libpq accepts no new statement before that. Of
// several answers the last is returned: "SELECT 1; SELECT 2" gives the row with 2. An error takes
// precedence over any answer.
Result<ResultPtr> Connection::Collect(const Scope& scope, Deadline deadline, ResultPtr* rejected) {
  ResultPtr last;
  std::optional<Error> err;
  for (;;) {
    if (auto st = AwaitResult(scope, deadline); !st) return Fail(st.error());
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) break;
    ResultPtr p(r, PQclear);
    // Must be read before SortResult, which fills err. It lets *rejected receive the result that
    // belongs to the error being returned, and not a later one.
    const bool first = !err;
    switch (SortResult(r, &err)) {
      case ResultSort::kKept: last = std::move(p); break;
      case ResultSort::kServerError:
        if (first && rejected != nullptr) *rejected = p;
        break;
      case ResultSort::kOtherError: break;
      // A COPY would need its data exchanged before the connection could go on, so the connection
      // is given up.
      case ResultSort::kCopy: return Fail(Abandon(Error("COPY is not supported on this connection")));
    }
  }
  // The server may have closed the connection after answering; the answer still counts, but the
  // connection must not be used again.
  if (PQstatus(conn_) == CONNECTION_BAD) broken_ = true;
  if (err) return Fail(*err);
  if (!last) return Fail(ConnectionError("no result from server"));
  return last;
}

// ---- statements ----

void Connection::CountStatement() {
  ++statements_;
  if (shared_ != nullptr) shared_->statements.fetch_add(1, std::memory_order_relaxed);
}

// Counted per exchange, not per statement: the first Run of a statement with parameters makes two
// (prepare, then execute), a pipeline of ten items makes one.
void Connection::CountRoundTrip() {
  if (shared_ != nullptr) shared_->roundTrips.fetch_add(1, std::memory_order_relaxed);
}

// Checked before anything is sent, so a refusal leaves the connection as it was. With rest_ set,
// libpq is still in pipeline mode and the next results belong to earlier items.
Status Connection::ReadyToSend(const Scope& scope) const {
  if (broken_) return Fail("connection is broken");
  if (rest_) return Fail(kRestUnread);
  if (scope.Cancelled()) return Fail(scope.Err());
  return {};
}

// Uses the simple query protocol, which allows several statements in one text but no parameters.
Result<ResultPtr> Connection::Simple(const Scope& scope, std::string_view sql, Deadline deadline, ResultPtr* rejected) {
  if (auto ok = ReadyToSend(scope); !ok) return Fail(ok.error());
  std::string text(sql);
  // c_str() would end at the NUL and a shortened statement would run.
  if (text.find('\0') != std::string::npos) return Fail("statement text contains a NUL byte");
  if (PQsendQuery(conn_, text.c_str()) == 0) return Fail(ConnectionError("could not send statement"));
  CountStatement();
  CountRoundTrip();
  if (auto f = Flush(scope, deadline); !f) return Fail(f.error());
  return Collect(scope, deadline, rejected);
}

// Does not check ReadyToSend itself; both Run functions do so first. The caller records the name,
// and only after success, so a failed preparation is tried again under a new name next time.
Status Connection::Prepare(const Scope& scope, const std::string& name, std::string_view sql,
                           const std::vector<Oid>& types, Deadline deadline) {
  std::string text(sql);
  if (PQsendPrepare(conn_, name.c_str(), text.c_str(), static_cast<int>(types.size()), types.data()) == 0)
    return Fail(ConnectionError("could not send statement"));
  ++prepares_;
  if (shared_ != nullptr) shared_->prepares.fetch_add(1, std::memory_order_relaxed);
  CountRoundTrip();
  if (auto f = Flush(scope, deadline); !f) return Fail(f.error());
  auto r = Collect(scope, deadline);
  if (!r) return Fail(r.error());
  return {};
}

// Turns the parameters into the arrays libpq takes. The values are pointers to the parameters' own
// text and not copies, so params must outlive the use of the Bound.
Result<Connection::Bound> Connection::Bind(std::span<const Param> params) {
  Bound b;
  b.types.reserve(params.size());
  b.values.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    b.types.push_back(p.Oid());
    if (!p.Value()) {
      // To libpq a null pointer is SQL NULL, while an empty string stays an empty string.
      b.values.push_back(nullptr);
      continue;
    }
    if (p.Value()->find('\0') != std::string::npos)
      return Fail("parameter $" + std::to_string(i + 1) + " contains a NUL byte, which text cannot hold");
    b.values.push_back(p.Value()->c_str());
  }
  return b;
}

// Sends no types, since they were fixed when the name was prepared. The null lengths and formats
// mean text parameters, and the final 0 asks for text results.
Result<ResultPtr> Connection::RunPrepared(const Scope& scope, const std::string& name, const Bound& bound,
                                          Deadline deadline) {
  if (PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(bound.values.size()), bound.values.data(), nullptr,
                          nullptr, 0) == 0)
    return Fail(ConnectionError("could not send statement"));
  CountStatement();
  CountRoundTrip();
  if (auto f = Flush(scope, deadline); !f) return Fail(f.error());
  return Collect(scope, deadline);
}

// Sends text, types and values together on each execution and records no name, so it does not
// depend on reaching the same server connection again.
Result<ResultPtr> Connection::RunUnnamed(const Scope& scope, std::string_view sql, const Bound& bound,
                                         Deadline deadline) {
  std::string text(sql);
  if (PQsendQueryParams(conn_, text.c_str(), static_cast<int>(bound.values.size()), bound.types.data(),
                        bound.values.data(), nullptr, nullptr, 0) == 0)
    return Fail(ConnectionError("could not send statement"));
  CountStatement();
  CountRoundTrip();
  if (auto f = Flush(scope, deadline); !f) return Fail(f.error());
  return Collect(scope, deadline);
}

Result<ResultPtr> Connection::Run(const Scope& scope, std::string_view sql, std::span<const Param> params,
                                  Deadline deadline) {
  // Without parameters nothing is prepared, and the text may hold several statements.
  if (params.empty()) return Simple(scope, sql, deadline);
  if (auto ok = ReadyToSend(scope); !ok) return Fail(ok.error());
  if (sql.find('\0') != std::string_view::npos) return Fail("statement text contains a NUL byte");
  auto bound = Bind(params);
  if (!bound) return Fail(bound.error());
  if (unnamed_) return RunUnnamed(scope, sql, *bound, deadline);

  // The key is the text, a NUL and the types: "SELECT $1, $2" with types 23 and 25 ends in
  // "23,25,". The text was checked to hold no NUL, so text and types cannot run together, and the
  // commas keep 2 and 3 apart from 23.
  std::string key(sql);
  key.push_back('\0');
  for (Oid t : bound->types) key += std::to_string(t) + ",";
  auto it = prepared_.find(key);
  if (it == prepared_.end()) {
    std::string name = "drovane_" + std::to_string(next_statement_++);
    if (auto p = Prepare(scope, name, sql, bound->types, deadline); !p) return Fail(p.error());
    it = prepared_.emplace(std::move(key), std::move(name)).first;
  }
  return RunPrepared(scope, it->second, *bound, deadline);
}

// Finds the prepared name by stmt.id, without building a key from the text. Only the types are
// compared with the entry, so an id must stand for one text throughout.
Result<ResultPtr> Connection::Run(const Scope& scope, const Statement& stmt, std::span<const Param> params,
                                  Deadline deadline) {
  if (params.empty()) return Simple(scope, stmt.text, deadline);
  if (auto ok = ReadyToSend(scope); !ok) return Fail(ok.error());
  auto bound = Bind(params);
  if (!bound) return Fail(bound.error());
  if (unnamed_) return RunUnnamed(scope, stmt.text, *bound, deadline);

  // Ids are used as indexes: id 4 needs a size of 5. Slots in between stay empty until their
  // statements are first prepared.
  if (prepared_by_id_.size() <= stmt.id) prepared_by_id_.resize(stmt.id + std::size_t{1});
  std::optional<ByIdEntry>& entry = prepared_by_id_[stmt.id];
  // A statement's parameter types are fixed by its caller; different ones
  // (never seen in practice) get a statement of their own.
  if (entry && entry->types != bound->types) return Run(scope, stmt.text, params, deadline);
  if (!entry) {
    std::string name = "drovane_" + std::to_string(next_statement_++);
    if (auto p = Prepare(scope, name, stmt.text, bound->types, deadline); !p) return Fail(p.error());
    entry = ByIdEntry{std::move(name), bound->types};
  }
  return RunPrepared(scope, entry->name, *bound, deadline);
}

// ---- pipelines ----

namespace {
// Must build the same key as the text form of Run, because both look up and fill prepared_.
std::string TextKey(std::string_view sql, const std::vector<Oid>& types) {
  std::string key(sql);
  key.push_back('\0');
  for (Oid t : types) key += std::to_string(t) + ",";
  return key;
}
}  // namespace

// Only chooses a name and records nothing. When *fresh is set the caller has to send the
// preparation itself and call Prepared once the server has accepted it.
std::string Connection::PreparedName(const Statement& stmt, const std::vector<Oid>& types, bool* fresh) {
  *fresh = false;
  if (prepared_by_id_.size() > stmt.id && prepared_by_id_[stmt.id]) {
    const ByIdEntry& entry = *prepared_by_id_[stmt.id];
    if (entry.types == types) return entry.name;
    // Other parameter types than the statement's usual ones: a statement of
    // their own, as Run does.
    if (auto it = prepared_.find(TextKey(stmt.text, types)); it != prepared_.end()) return it->second;
  }
  *fresh = true;
  return "drovane_" + std::to_string(next_statement_++);
}

// The first list of types takes the statement's slot; a different list is filed under its text
// key, where Run and PreparedName look for it.
void Connection::Prepared(const Statement& stmt, const std::vector<Oid>& types, const std::string& name) {
  if (prepared_by_id_.size() <= stmt.id) prepared_by_id_.resize(stmt.id + std::size_t{1});
  std::optional<ByIdEntry>& entry = prepared_by_id_[stmt.id];
  if (!entry) {
    entry = ByIdEntry{name, types};
  } else if (entry->types != types) {
    prepared_.emplace(TextKey(stmt.text, types), name);
  }
}

// Reads the results of one pipeline item up to the null that ends them. *broke tells the two kinds
// of failure apart: false when just this item failed and later ones can still be read, true when
// the connection is lost.
Result<ResultPtr> Connection::CollectOne(const Scope& scope, Deadline deadline, bool* broke) {
  *broke = false;
  ResultPtr last;
  std::optional<Error> err;
  for (;;) {
    if (auto st = AwaitResult(scope, deadline); !st) {
      *broke = true;
      return Fail(st.error());
    }
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) break;
    ResultPtr p(r, PQclear);
    switch (SortResult(r, &err)) {
      case ResultSort::kKept: last = std::move(p); break;
      case ResultSort::kServerError:
      case ResultSort::kOtherError: break;
      case ResultSort::kCopy: *broke = true; return Fail(Abandon(Error("COPY is not supported on this connection")));
    }
    if (PQstatus(conn_) == CONNECTION_BAD) {
      *broke = true;
      return Fail(Abandon(err ? *err : ConnectionError("connection is closed")));
    }
  }
  if (err) return Fail(*err);
  // An item without a result means that the reading no longer matches what was sent, so later
  // answers could not be assigned.
  if (!last) {
    *broke = true;
    return Fail(Abandon(ConnectionError("no result from server")));
  }
  return last;
}

// Sends all items before reading any answer. The outer error means that the exchange as a whole
// failed; a statement's own failure is in its element of the vector.
Result<std::vector<Result<ResultPtr>>> Connection::RunPipeline(const Scope& scope, std::span<const PipelineItem> items,
                                                               Deadline deadline,
                                                               std::vector<Result<ResultPtr>>* arrived,
                                                               std::size_t syncs) {
  if (auto ok = ReadyToSend(scope); !ok) return Fail(ok.error());
  if (items.empty()) return std::vector<Result<ResultPtr>>{};
  // Every value is checked before anything is sent.
  std::vector<Bound> bound;
  bound.reserve(items.size());
  for (const PipelineItem& it : items) {
    if (it.text.find('\0') != std::string_view::npos) return Fail("statement text contains a NUL byte");
    if (it.statement == nullptr && !it.params.empty() && !unnamed_) {
      return Fail("a statement with parameters must be named");
    }
    auto b = Bind(it.params);
    if (!b) return Fail(b.error());
    bound.push_back(std::move(*b));
  }

  // Entered only after every item passed its checks, so the returns above leave the connection in
  // normal mode.
  if (PQenterPipelineMode(conn_) == 0) return Fail(ConnectionError("cannot start a pipeline"));
  // Lists what was sent, in the order the answers come back. Two items using the same new
  // statement, with no sync between, give four entries: prepare, execute, execute, sync.
  PipelineRest sent;
  // Statements prepared earlier in this pipeline, not yet recorded as
  // prepared: the later items of the same statement use those names.
  std::vector<std::tuple<const Statement*, const std::vector<Oid>*, std::string>> preparing;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const PipelineItem& it = items[i];
    int ok = 0;
    if (it.statement != nullptr && !it.params.empty() && !unnamed_) {
      bool fresh = false;
      std::string name;
      for (const auto& [stmt, types, n] : preparing) {
        // Without this the second item would get another name, since Prepared is called only when
        // the answers are read. The pointers to types stay valid because bound no longer grows.
        if (stmt == it.statement && *types == bound[i].types) name = n;
      }
      if (name.empty()) name = PreparedName(*it.statement, bound[i].types, &fresh);
      if (fresh) {
        preparing.emplace_back(it.statement, &bound[i].types, name);
        std::string text(it.statement->text);
        if (PQsendPrepare(conn_, name.c_str(), text.c_str(), static_cast<int>(bound[i].types.size()),
                          bound[i].types.data()) == 0) {
          return Fail(Abandon(ConnectionError("could not send statement")));
        }
        ++prepares_;
        if (shared_ != nullptr) shared_->prepares.fetch_add(1, std::memory_order_relaxed);
        sent.items.push_back(PipelineRest::Item{it.statement, bound[i].types, name, false});
      }
      ok = PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(bound[i].values.size()), bound[i].values.data(),
                               nullptr, nullptr, 0);
    } else {
      // Unnamed: parsed, bound and run in this pipeline, so nothing of it
      // outlasts the exchange.
      std::string text(it.text);
      ok = PQsendQueryParams(conn_, text.c_str(), static_cast<int>(bound[i].values.size()), bound[i].types.data(),
                             bound[i].values.data(), nullptr, nullptr, 0);
    }
    if (ok == 0) return Fail(Abandon(ConnectionError("could not send statement")));
    if (it.counted) CountStatement();
    sent.items.push_back(PipelineRest::Item{});
    // The last item gets a sync in any case. After an error the server skips everything up to the
    // next sync, so an item with sync limits how far a failure reaches.
    if (it.sync || i + 1 == items.size()) {
      if (PQpipelineSync(conn_) == 0) return Fail(Abandon(ConnectionError("could not send statement")));
      sent.items.push_back(PipelineRest::Item{nullptr, {}, {}, true});
    }
  }
  CountRoundTrip();
  if (auto f = Flush(scope, deadline); !f) return Fail(f.error());
  // Stored before reading, so that ReadPipeline knows where it is and ReadyToSend refuses new
  // statements if it stops early.
  rest_ = std::move(sent);
  return ReadPipeline(scope, deadline, arrived, syncs);
}

// Carries on from rest_->next and can be called again after an early stop. With A, sync, B, sync
// and syncs = 1 the first call returns A's answer, the next one B's. A syncs of 0 wraps round when
// decremented and so sets no stop.
Result<std::vector<Result<ResultPtr>>> Connection::ReadPipeline(const Scope& scope, Deadline deadline,
                                                                std::vector<Result<ResultPtr>>* arrived,
                                                                std::size_t syncs) {
  if (!rest_) return std::vector<Result<ResultPtr>>{};
  PipelineRest& rest = *rest_;
  std::vector<Result<ResultPtr>> answers;
  // After a lost connection the remainder cannot be read; the answers already complete are handed
  // over through *arrived.
  auto broken = [&](Error e) -> std::unexpected<Error> {
    rest_.reset();
    if (arrived != nullptr) *arrived = std::move(answers);
    return Fail(std::move(e));
  };
  while (rest.next < rest.items.size()) {
    // next moves on before the read, so a later call starts at the following entry.
    const PipelineRest::Item& s = rest.items[rest.next++];
    if (s.sync) {
      for (;;) {
        if (auto st = AwaitResult(scope, deadline); !st) return broken(st.error());
        PGresult* r = PQgetResult(conn_);
        if (r == nullptr) return broken(Abandon(ConnectionError("no end of pipeline from server")));
        const ExecStatusType st = PQresultStatus(r);
        PQclear(r);
        if (st == PGRES_PIPELINE_SYNC) break;
      }
      // The caller reads the rest later.
      if (--syncs == 0 && rest.next < rest.items.size()) return answers;
      continue;
    }
    bool broke = false;
    auto r = CollectOne(scope, deadline, &broke);
    if (broke) return broken(r.error());
    if (!s.prepared.empty()) {
      // A failed preparation fails its execution too.
      if (r) {
        Prepared(*s.statement, s.types, s.prepared);
      } else {
        rest.prepareErr = r.error();
      }
      continue;
    }
    // The execution behind a failed preparation reports only that it was skipped, so the
    // preparation's error is given instead. exchange clears it, which keeps it from the items that
    // follow.
    if (rest.prepareErr) {
      answers.push_back(Fail(*std::exchange(rest.prepareErr, std::nullopt)));
    } else {
      answers.push_back(std::move(r));
    }
  }
  rest_.reset();
  // libpq leaves pipeline mode only when all results have been read, hence after the loop.
  if (PQexitPipelineMode(conn_) == 0) return Fail(Abandon(ConnectionError("cannot end the pipeline")));
  return answers;
}

// ---- notifications ----

Result<Notification> Connection::WaitForNotification(const Scope& scope) {
  if (broken_) return Fail("connection is broken");
  for (;;) {
    // Asked before waiting, because notifications may already have been read along with earlier
    // data; the socket would not become readable for those. They are also delivered before a
    // closed connection is reported.
    if (PGnotify* n = PQnotifies(conn_); n != nullptr) {
      Notification out{n->relname != nullptr ? n->relname : "", n->extra != nullptr ? n->extra : ""};
      PQfreemem(n);
      return out;
    }
    if (PQstatus(conn_) == CONNECTION_BAD) return Fail(ConnectionError("connection is closed"));
    // Nothing is in flight here, so a cancelled wait leaves the connection as it was.
    if (auto w = Wait(scope, POLLIN, std::nullopt); !w) return Fail(w.error());
    if (PQconsumeInput(conn_) == 0) {
      broken_ = true;
      return Fail(ConnectionError("could not receive data from server"));
    }
  }
}

namespace {
// Copies a string that libpq allocated and frees it; nullopt when the call
// that made it failed.
std::optional<std::string> TakeLibpqString(char* s) {
  if (s == nullptr) return std::nullopt;
  std::string out(s);
  PQfreemem(s);
  return out;
}
}  // namespace

// The result includes the surrounding double quotes, with those inside doubled: a"b becomes
// "a""b".
Result<std::string> Connection::QuoteIdentifier(std::string_view text) {
  if (auto q = TakeLibpqString(PQescapeIdentifier(conn_, text.data(), text.size()))) return *q;
  return Fail(ConnectionError("cannot quote identifier"));
}

// As for identifiers, but with single quotes: a'b becomes 'a''b'. The caller must not add quotes
// of its own.
Result<std::string> Connection::QuoteLiteral(std::string_view text) {
  if (auto q = TakeLibpqString(PQescapeLiteral(conn_, text.data(), text.size()))) return *q;
  return Fail(ConnectionError("cannot quote literal"));
}

// The verifier is computed on this side. Because the algorithm is named, libpq does not ask the
// server for its setting and no exchange takes place.
Result<std::string> Connection::EncryptPassword(const std::string& password, const std::string& role) {
  if (auto v = TakeLibpqString(PQencryptPasswordConn(conn_, password.c_str(), role.c_str(), "scram-sha-256"))) {
    return *v;
  }
  return Fail(ConnectionError("cannot encrypt password"));
}

// Looks only at state already known here, without touching the socket. An open or failed
// transaction makes it false.
bool Connection::Idle() const {
  return !broken_ && !rest_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE &&
         PQisBusy(conn_) == 0;
}

// Adds a look at the socket to Idle, without waiting. After a server shutdown one round may read
// the farewell message and a later one the end of file, where PQconsumeInput fails. Four rounds
// bound the work when data keeps coming.
bool Connection::StillUsable() {
  // A server that went away leaves the socket readable: first with its last
  // message, then with end of file.
  for (int round = 0; round < 4; ++round) {
    if (!Idle()) return false;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    // An interrupted poll says nothing against the connection, so it counts as usable.
    if (r < 0) return errno == EINTR;
    if (r == 0 || p.revents == 0) return true;
    if (PQconsumeInput(conn_) == 0) {
      broken_ = true;
      return false;
    }
  }
  return Idle();
}

}  // namespace drovane::db
