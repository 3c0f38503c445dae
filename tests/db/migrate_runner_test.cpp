// The migration runner's texts and control flow, without a server.
#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "db/migrator.hpp"

namespace drovane::db {
namespace {

using namespace std::chrono_literals;

// A name is digits, an underscore, a title, then .up. or .down. and any ending. The last direction
// marker decides, so 4_a.up.b.down.c is a down migration titled a.up.b. The dot after the
// direction is required: 1_initial.up is refused, while 5_a.up. passes.
TEST(MigrationName, TakesApartFileNames) {
  struct Case {
    std::string name;
    bool ok;
    std::uint64_t version;
    std::string title;
    Direction direction;
  };
  // 18446744073709551615 is the largest 64-bit unsigned number. One more has to be refused, since
  // wrapping round would turn it into version 0.
  const Case cases[] = {
      {"00001_initial.up.sql", true, 1, "initial", Direction::kUp},
      {"00001_initial.down.sql", true, 1, "initial", Direction::kDown},
      {"20_add.more.up.sql", true, 20, "add.more", Direction::kUp},
      {"3_.up.x", true, 3, "", Direction::kUp},
      {"4_a.up.b.down.c", true, 4, "a.up.b", Direction::kDown},
      {"5_a.up.", true, 5, "a", Direction::kUp},
      {"6_x_y.down.sql.gz", true, 6, "x_y", Direction::kDown},
      {"7_line\nbreak.up.sql", false, 0, "", Direction::kUp},
      {"8.up.sql", false, 0, "", Direction::kUp},
      {"18446744073709551615_max.up.sql", true, 18446744073709551615ull, "max", Direction::kUp},
      {"18446744073709551616_over.up.sql", false, 0, "", Direction::kUp},
      {"initial.up.sql", false, 0, "", Direction::kUp},
      {"1initial.up.sql", false, 0, "", Direction::kUp},
      {"1_initial.sideways.sql", false, 0, "", Direction::kUp},
      {"1_initial.up", false, 0, "", Direction::kUp},
      {"x1_initial.up.sql", false, 0, "", Direction::kUp},
  };
  for (const auto& c : cases) {
    auto m = ParseMigrationName(c.name);
    ASSERT_EQ(m.has_value(), c.ok) << c.name;
    // A refused name has no fields to compare. The assertion above has already left the test if
    // the refusal was not expected.
    if (!m) continue;
    EXPECT_EQ(m->version, c.version) << c.name;
    EXPECT_EQ(m->title, c.title) << c.name;
    EXPECT_EQ(m->direction, c.direction) << c.name;
  }
  // The runner's name for a migration drops leading zeros and shortens the direction to one
  // letter, so 00001 becomes 1/u.
  EXPECT_EQ(ParseMigrationName("00001_initial.up.sql")->Name(), "1/u initial");
  EXPECT_EQ(ParseMigrationName("7_drop_it.down.sql")->Name(), "7/d drop_it");
}

// Versions sort as numbers, where sorting as text would put 10 before 2. README does not parse as
// a migration name and is passed over without an error. 2_b and 002_b are the up and down halves
// of one version, because the number is what pairs them.
TEST(MigrationSource, OrdersVersionsByNumberAndRejectsDuplicates) {
  auto src = Source::New(
      {{"10_c.up.sql", "c"}, {"2_b.up.sql", "b"}, {"README", "x"}, {"002_b.down.sql", "bd"}, {"1_a.up.sql", "a"}});
  ASSERT_TRUE(src) << src.error().What();
  EXPECT_EQ(src->Versions(), (std::vector<std::uint64_t>{1, 2, 10}));
  ASSERT_NE(src->Down(2), nullptr);
  EXPECT_EQ(src->Down(2)->text, "bd");
  // A version may lack one direction; the look-up then gives null, which callers have to check
  // before use.
  EXPECT_EQ(src->Down(1), nullptr);

  // 1 and 001 are the same version in the same direction, so the differing titles do not help. The
  // error names the later file of the list.
  auto dup = Source::New({{"1_a.up.sql", "a"}, {"001_other.up.sql", "b"}});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().What(), "duplicate migration file: 001_other.up.sql");
}

TEST(MigrationSource, BuiltInSetHoldsTheInitialMigrationWithoutPassword) {
  auto src = Source::Embedded("migrations");
  ASSERT_TRUE(src) << src.error().What();
  ASSERT_FALSE(src->Versions().empty());
  EXPECT_EQ(src->Versions().front(), 1u);
  ASSERT_NE(src->Up(1), nullptr);
  ASSERT_NE(src->Down(1), nullptr);
  EXPECT_EQ(src->Up(1)->Name(), "1/u initial");
  // The placeholder stands without quotes because the value filled in brings its own, as a
  // complete SQL literal.
  EXPECT_NE(src->Up(1)->text.find("CREATE ROLE drovane WITH LOGIN PASSWORD {{password}};"), std::string_view::npos);
  // Only the first migration asks for the role's password: upgrades need none.
  for (auto v : src->Versions()) {
    if (v == 1) continue;
    ASSERT_NE(src->Up(v), nullptr) << v;
    EXPECT_EQ(src->Up(v)->text.find("{{password}}"), std::string_view::npos) << v;
  }
  // An unknown directory is an error, not an empty set, so a mistyped name cannot pass for a
  // database with nothing to apply.
  EXPECT_FALSE(Source::Embedded("nothing-here"));
}

// The keys are pinned because runners exclude each other only if they compute the same number. The
// first is above 2147483647, so it would not fit a signed 32-bit integer.
TEST(MigrationLock, KeyOfKnownNames) {
  // CRC-32 of "public\0schema_migrations\0drovane" is 1523262176.
  EXPECT_EQ(LockKey("public", "schema_migrations", "drovane"), "3172897184");
  EXPECT_EQ(LockKey("public", "schema_migrations", "postgres"), "143310882");
}

// Below one second the largest fitting unit of ns, µs and ms is used. From one second on, hours,
// minutes and seconds are written, keeping zero parts after the first: 62500ms is 1m2.5s and 1h is
// 1h0m0s. Fractions lose their trailing zeros, and the escaped bytes are the UTF-8 form of µ.
TEST(MigrationText, CompactDurations) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {812345ns, "812.345\xc2\xb5s"},
      {350ms, "350ms"},
      {1234567ns, "1.234567ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {62500ms, "1m2.5s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ns, "1h2m3.000000004s"},
      {-1500ms, "-1.5s"},
      {-5ns, "-5ns"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

// Values arrive as text, so %v, %s and %d all insert them unchanged, and %% gives one percent
// sign. An unknown verb such as %q stays as written, and the value left over is not appended.
TEST(MigrationText, FillsValuesInOrder) {
  EXPECT_EQ(FormatText("%v (%v)\n", {"1/u initial", "5ms"}), "1/u initial (5ms)\n");
  EXPECT_EQ(FormatText("%s is %d%%", {"x", "5"}), "x is 5%");
  EXPECT_EQ(FormatText("left %q alone", {"x"}), "left %q alone");
}

// A $$ inside the literal would end a dollar-quoted body early. Each dollar sign therefore becomes
// the octal escape \044 (36 in decimal), which needs the E'' form. Literals that arrive with a
// space before the E, as libpq writes them when a backslash is present, lose that space.
TEST(MigrationText, LiteralsInsideDollarQuotesHoldNoDollarSign) {
  const std::pair<std::string, std::string> cases[] = {
      {"'plain'", "'plain'"},
      {"'it''s'", "'it''s'"},
      {"'a$$b'", "E'a\\044\\044b'"},
      {" E'back\\\\slash'", "E'back\\\\slash'"},
      {" E'x\\\\$$; DROP'", "E'x\\\\\\044\\044; DROP'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DollarFreeLiteral(in), want) << in;
}

TEST(MigrationText, LineAndColumnPointIntoTheBuiltInText) {
  const std::string_view original = "SELECT 1;\n\nCREATE ROLE r PASSWORD {{pw}} BOGUS;\n";
  PreparedText p = PreparedText::Replace(original, "{{pw}}", "'s\xc3\xa9\ncret'");
  EXPECT_EQ(p.sent, "SELECT 1;\n\nCREATE ROLE r PASSWORD 's\xc3\xa9\ncret' BOGUS;\n");

  // Positions are characters of the sent text, counted from 1.
  auto charPos = [&](std::string_view needle) {
    std::size_t byte = p.sent.find(needle);
    int chars = 0;
    // UTF-8 continuation bytes have 10 as their top bits and are not counted, so é (C3 A9) adds
    // one. Including the needle's first byte makes the result count from 1.
    for (std::size_t i = 0; i <= byte; ++i) chars += (static_cast<unsigned char>(p.sent[i]) & 0xC0) != 0x80;
    return chars;
  };
  auto at = [&](int position) {
    auto off = p.OriginalOffset(position);
    return off ? LineColumnAt(original, *off) : LineColumn{};
  };
  EXPECT_EQ(at(1).line, 1);
  EXPECT_EQ(at(1).column, 1);
  EXPECT_EQ(at(charPos("CREATE")).line, 3);
  EXPECT_EQ(at(charPos("CREATE")).column, 1);
  // After the filled-in value: where BOGUS stands in the built-in text.
  EXPECT_EQ(at(charPos("BOGUS")).line, 3);
  // The text before the placeholder takes 23 columns, the placeholder 24 to 29 and a space 30,
  // whatever the length of the value.
  EXPECT_EQ(at(charPos("BOGUS")).column, 31);
  // Inside the value: the placeholder's place.
  EXPECT_EQ(at(charPos("cret")).line, 3);
  EXPECT_EQ(at(charPos("cret")).column, 24);
  // Positions start at 1, so 0 has no place in the text, and neither has one past its end.
  EXPECT_FALSE(p.OriginalOffset(0));
  EXPECT_FALSE(p.OriginalOffset(1000));
}

TEST(MigrationText, FailureQuotesTheBuiltInTextAndHidesTheFilledInValue) {
  const std::string_view original = "SELECT 1;\nCREATE ROLE r PASSWORD {{pw}} BOGUS;\n";
  PreparedText p = PreparedText::Replace(original, "{{pw}}", "'hunter2'");
  // A server message may repeat the value with or without its quotes. The quoted form has to be
  // replaced as a whole: taking the bare one first would leave '{{pw}}' with stray quotes in the
  // message expected below.
  p.secrets = {"'hunter2'", "hunter2"};
  // Everything before BOGUS is ASCII, so the byte offset plus one equals the character position.
  const int bogus = static_cast<int>(p.sent.find("BOGUS")) + 1;

  ServerReport report{"ERROR", "42601", "syntax error at or near \"BOGUS\"", "", bogus};
  // With a server report at hand, the error passed last does not appear in the text.
  Error e = MigrationFailure(p, report, Error("ignored"));
  EXPECT_EQ(e.What(),
            "migration failed: syntax error at or near \"BOGUS\" (column 31) in line 2: " + std::string(original) +
                " (details: ERROR: syntax error at or near \"BOGUS\" (SQLSTATE 42601))");
  EXPECT_EQ(e.FindCode(), "42601");

  // Position 0 means the server gave no place: the column is left out and the line reads 0. The
  // detail follows the message after a comma but is not repeated in the closing details.
  ServerReport leaky{"ERROR", "XX000", "bad password 'hunter2'", "it was hunter2", 0};
  e = MigrationFailure(p, leaky, Error("ignored"));
  EXPECT_EQ(e.What(), "migration failed: bad password {{pw}}, it was {{pw}} in line 0: " + std::string(original) +
                          " (details: ERROR: bad password {{pw}} (SQLSTATE XX000))");

  // Without a server report, as when the connection breaks, the passed error's own text becomes
  // the details.
  e = MigrationFailure(p, std::nullopt, Error("server closed the connection unexpectedly"));
  EXPECT_EQ(e.What(), "migration failed in line 0: " + std::string(original) +
                          " (details: server closed the connection unexpectedly)");
}

// A target that records what the runner asks of it.
class FakeTarget final : public Target {
 public:
  std::vector<std::string> calls;
  // Empty stands for a database that no migration has touched yet.
  std::optional<VersionState> version;
  std::map<std::string, std::string> failRun;  // sent text -> error

  Status Lock(std::optional<std::chrono::nanoseconds> timeout) override {
    calls.push_back(timeout ? "lock " + FormatDuration(*timeout) : "lock");
    return {};
  }
  Status Unlock() override {
    calls.push_back("unlock");
    return {};
  }
  Result<VersionState> Version() override {
    calls.push_back("version");
    // An untouched database is told by a particular error, which the runner takes as a start from
    // the first version and not as a failure.
    if (!version) return Fail(NilVersionError());
    return *version;
  }
  Status SetVersion(std::uint64_t v, bool dirty) override {
    calls.push_back("set " + std::to_string(v) + (dirty ? " dirty" : " clean"));
    // The record is kept, so a second Up on the same target starts from where the first one ended.
    version = VersionState{v, dirty};
    return {};
  }
  std::expected<void, RunFailure> Run(std::string_view text) override {
    calls.push_back("run " + std::string(text));
    if (auto it = failRun.find(std::string(text)); it != failRun.end()) {
      return std::unexpected(RunFailure{Error(it->second), ServerReport{"ERROR", "42P07", it->second, "", 0}});
    }
    return {};
  }
};

class RecordingLog final : public MigrationLog {
 public:
  explicit RecordingLog(bool verbose = false) : verbose_(verbose) {}
  std::vector<std::string> lines;
  void Printf(std::string_view format, std::initializer_list<std::string> values) override {
    // Lines go through the real formatter, so the tests compare finished text and not format
    // strings.
    lines.push_back(FormatText(format, values));
  }
  bool Verbose() const override { return verbose_; }

 private:
  bool verbose_;
};

// Version 3 holds white space alone and version 4 has no up text; both are corner cases for Up.
Source ThreeVersions() {
  return *Source::New({{"1_one.up.sql", "one"},
                       {"2_two.up.sql", "two"},
                       {"2_two.down.sql", "undo two"},
                       {"3_blank.up.sql", " \n\t"},
                       {"4_four.down.sql", "only down"}});
}

TEST(MigrationRunner, AppliesPendingVersionsInOrderBetweenVersionRecords) {
  Source src = ThreeVersions();
  FakeTarget target;
  target.version = VersionState{1, false};
  RecordingLog log;
  Runner runner(src, target, log);
  ASSERT_TRUE(runner.Up());
  // Each version is recorded dirty before its text runs and clean after it, so an interruption in
  // between stays visible. The blank version 3 is recorded but nothing is sent for it, and version
  // 4 leaves no trace. The 15s is the default lock wait.
  EXPECT_EQ(target.calls, (std::vector<std::string>{"lock 15s", "version", "set 2 dirty", "run two", "set 2 clean",
                                                    "set 3 dirty", "set 3 clean", "unlock"}));
  ASSERT_EQ(log.lines.size(), 2u);
  // The time taken varies from run to run, so just the text around it is compared.
  EXPECT_TRUE(log.lines[0].starts_with("2/u two (")) << log.lines[0];
  EXPECT_TRUE(log.lines[0].ends_with(")\n")) << log.lines[0];
  EXPECT_TRUE(log.lines[1].starts_with("3/u blank (")) << log.lines[1];

  target.calls.clear();
  auto again = runner.Up();
  ASSERT_FALSE(again);
  // Having nothing to apply comes back as an error of its own kind, which callers must tell apart
  // from a failure. The lock is still released.
  EXPECT_EQ(again.error().Kind(), db::kNoChange);
  EXPECT_EQ(target.calls, (std::vector<std::string>{"lock 15s", "version", "unlock"}));
}

// A verbose log gets four progress lines per migration ahead of the usual line with its duration.
TEST(MigrationRunner, VerboseLogGetsProgressMessages) {
  auto src = Source::New({{"1_one.up.sql", "one"}});
  ASSERT_TRUE(src);
  FakeTarget target;
  RecordingLog log(true);
  Runner runner(*src, target, log);
  ASSERT_TRUE(runner.Up());
  ASSERT_EQ(log.lines.size(), 5u);
  EXPECT_EQ(log.lines[0], "Start buffering 1/u one\n");
  EXPECT_EQ(log.lines[1], "Scheduled 1/u one\n");
  EXPECT_EQ(log.lines[2], "Read and execute 1/u one\n");
  EXPECT_TRUE(log.lines[3].starts_with("Finished 1/u one (read ")) << log.lines[3];
  EXPECT_TRUE(log.lines[4].starts_with("1/u one (")) << log.lines[4];
}

TEST(MigrationRunner, StopsBeforeApplyingAndAlwaysUnlocks) {
  struct Case {
    std::string name;
    std::optional<VersionState> version;
    bool failPrepare;
    std::string wantError;
    std::vector<std::string> wantCalls;
    std::vector<std::string> wantLog;
  };
  const Case cases[] = {
      {"dirty",
       VersionState{2, true},
       false,
       "Dirty database version 2. Fix and force version.",
       {"lock 15s", "version", "unlock"},
       {}},
      {"unknown version",
       VersionState{7, false},
       false,
       "no migration found for version 7: file does not exist",
       {"lock 15s", "version", "unlock"},
       {"error: no migration found for version 7: file does not exist"}},
      // Reported once, by the caller that gets the error.
      {"text not ready", std::nullopt, true, "password missing", {"lock 15s", "version", "unlock"}, {}},
  };
  for (const auto& c : cases) {
    Source src = ThreeVersions();
    FakeTarget target;
    target.version = c.version;
    RecordingLog log;
    RunnerSettings settings;
    if (c.failPrepare) {
      settings.prepare = [](const Migration& m) -> Result<PreparedText> {
        // Version 1 prepares well and version 2 fails, yet the expected calls show no run of
        // version 1: every pending text is prepared before the first one is applied.
        if (m.version == 2) return Fail("password missing");
        return PreparedText::Unchanged(m.text);
      };
    }
    Runner runner(src, target, log, settings);
    auto st = runner.Up();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().What(), c.wantError) << c.name;
    EXPECT_EQ(target.calls, c.wantCalls) << c.name;
    EXPECT_EQ(log.lines, c.wantLog) << c.name;
  }
}

// Version 1 completes and stays recorded as clean. The failure of version 2 skips its clean record
// but not the unlock, and the dirty mark makes a later Up refuse to go on.
TEST(MigrationRunner, FailedTextLeavesTheVersionDirty) {
  Source src = ThreeVersions();
  FakeTarget target;
  target.failRun["two"] = "relation \"t\" already exists";
  RecordingLog log;
  Runner runner(src, target, log);
  auto st = runner.Up();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "migration failed: relation \"t\" already exists in line 0: two (details: ERROR: relation \"t\" already "
            "exists (SQLSTATE 42P07))");
  EXPECT_EQ(target.calls, (std::vector<std::string>{"lock 15s", "version", "set 1 dirty", "run one", "set 1 clean",
                                                    "set 2 dirty", "run two", "unlock"}));
  ASSERT_TRUE(target.version);
  EXPECT_EQ(target.version->version, 2u);
  EXPECT_TRUE(target.version->dirty);
}

}  // namespace
}  // namespace drovane::db
