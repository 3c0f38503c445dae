/*
 * Checks the steps around running a command that need no child process: reducing an environment to
 * one entry per key, finding a program through a search path, and turning a raw wait status into a
 * task status. The tests are mostly tables of input and expected result. Only the look-up touches
 * the file system, in a temporary directory that it also makes the current one.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "taskrunner/processrunner.hpp"
#include "support/posix.hpp"

namespace drovane::taskrunner {
namespace {

TEST(DedupEnv, LastEntryOfAKeyWinsInItsPlace) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // In the third case A=3 drops the earlier A=1 and stays where it stood, after B=2. Empty strings
  // vanish, while entries without an equals sign are kept even when repeated. Keys are
  // case-sensitive and end at the first equals sign, except that a leading one belongs to the key:
  // "=C:=x" and "C:=y" do not clash.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"A=1", "B=2"}, {"A=1", "B=2"}},
      {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {{"A=1", "B=2", "A=3", "B=4", "C=5"}, {"A=3", "B=4", "C=5"}},
      {{"A=1", "", "B=", ""}, {"A=1", "B="}},
      {{"NOEQ", "A=1", "NOEQ"}, {"NOEQ", "A=1", "NOEQ"}},
      {{"A=x=y", "A=z"}, {"A=z"}},
      {{"a=1", "A=2"}, {"a=1", "A=2"}},
      {{"=C:=x", "=C:=y", "=D:=z"}, {"=C:=y", "=D:=z"}},
      {{"=C:=x", "C:=y"}, {"=C:=x", "C:=y"}},
      {{"=", "=", "=A"}, {"=", "=A"}},
  };
  for (const auto& c : cases) {
    auto got = DedupEnv(c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(DedupEnv, NulByteIsRefused) {
  // The explicit length of 4 keeps the NUL in the string; built from the literal alone, it would
  // end there. One bad entry refuses the whole list, valid neighbours included.
  for (const auto& bad : {std::string("A=1\0", 4), std::string("\0A=1", 4), std::string("A\0=1", 4)}) {
    auto got = DedupEnv({"OK=1", bad, "LATER=2"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().What(), "exec: environment variable contains NUL");
  }
}

TEST(LookPath, FirstDirectoryHoldingAnExecutableDecides) {
  test::TempDir dir;
  // Three ways to hold the name prog: a file without execute permission, an executable file, and a
  // directory. Only the second may match.
  for (const char* d : {"noexec", "exec", "isdir"}) std::filesystem::create_directory(dir.Path() / d);
  test::WriteFile(dir / "noexec/prog", "");
  test::WriteFile(dir / "exec/prog", "");
  std::filesystem::permissions(dir.Path() / "exec/prog", std::filesystem::perms::owner_all);
  std::filesystem::create_directory(dir.Path() / "isdir/prog");
  test::CwdGuard cd(dir.Path());
  const std::string notFound = "exec: \"prog\": executable file not found in $PATH";
  const std::string relative = "exec: \"prog\": cannot run executable found relative to current directory";
  const std::string abs = dir.Path().string();
  struct Case {
    std::string path;
    std::string want;  // a path, or an error text
    bool ok;
  };
  // Order matters: with the absolute exec first, the relative one after it is never reached; the
  // other way round, the relative match is an error and the search does not go on to the absolute
  // one. The empty entry in the fifth case is passed over because the current directory itself
  // holds no prog.
  const std::vector<Case> cases = {
      {abs + "/noexec:" + abs + "/isdir:" + abs + "/exec", abs + "/exec/prog", true},
      {abs + "/exec:exec", abs + "/exec/prog", true},
      {"exec:" + abs + "/exec", relative, false},
      {"./exec", relative, false},
      {abs + "/noexec::" + abs + "/exec", abs + "/exec/prog", true},
      {abs + "/noexec", notFound, false},
      {"", notFound, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = LookPath("prog", c.path);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().What();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().What(), c.want);
    }
  }
  // An empty entry is the current directory.
  test::CwdGuard cdExec(dir.Path() / "exec");
  auto got = LookPath("prog", "/nonexistent::/also-not");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), relative);
}

TEST(DecodeWaitStatus, StatusKillAndCancellationGiveTheTaskStatus) {
  struct Case {
    int status;
    bool killed;
    bool cancelled;
    std::int64_t exitCode;
    bool interrupted;
    TaskStatus want;
  };
  // A wait status holds the exit code in bits 8 to 15 and a terminating signal in the low seven
  // bits, so exited(75) is 19200 and a bare SIGKILL means death by that signal.
  auto exited = [](int code) { return code << 8; };
  const std::vector<Case> cases = {
      {exited(0), false, false, 0, false, TaskStatus::TaskStatusCompleted},
      {exited(0), false, true, 0, false, TaskStatus::TaskStatusCompleted},
      {exited(75), false, false, 75, false, TaskStatus::TaskStatusRetry},
      {exited(75), true, true, 75, false, TaskStatus::TaskStatusRetry},
      {exited(1), false, false, 1, false, TaskStatus::TaskStatusFailed},
      {exited(255), false, false, 255, false, TaskStatus::TaskStatusFailed},
      {exited(137), false, false, 137, false, TaskStatus::TaskStatusFailed},
      {SIGKILL, true, true, -1, true, TaskStatus::TaskStatusAborted},
      {SIGKILL, false, true, -1, true, TaskStatus::TaskStatusAborted},
      {SIGTERM, false, false, -1, true, TaskStatus::TaskStatusInterrupted},
      {SIGSEGV | 0x80, false, false, -1, true, TaskStatus::TaskStatusInterrupted},  // core dumped
      {(SIGSTOP << 8) | 0x7f, false, false, -1, false, TaskStatus::TaskStatusFailed},  // stopped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "status " << c.status << " killed " << c.killed);
    CancelSource src;
    if (c.cancelled) src.Cancel();
    auto r = DecodeWaitStatus(c.status, c.killed, src.scope());
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->ExitCode, c.exitCode);
    EXPECT_EQ(r->Interrupted, c.interrupted);
    EXPECT_EQ(Classify(*r, c.cancelled), c.want);
  }
}

TEST(DecodeWaitStatus, KilledChildThatExitedZeroReportsTheCancellation) {
  CancelSource src;
  src.Cancel();
  // Unlike the table's cancelled run that exited 0 without being killed, this one cannot count as
  // completed, so the scope's error comes back instead of a result.
  auto r = DecodeWaitStatus(0, true, src.scope());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "context canceled");
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));
}

}  // namespace
}  // namespace drovane::taskrunner
