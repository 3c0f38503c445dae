/*
 * Checks the exact text that the log formatters produce for values, level names, times and whole
 * lines. Each test runs a table through one formatter, and a label or the input names the row that
 * failed. Times are built from one fixed instant plus an offset, so the expected text can be
 * written out in full. The formatters print local time, so a ZoneGuard must be alive while they
 * run; it changes the environment of the whole process.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace drovane::log {
namespace {

using namespace std::chrono_literals;

// Sets TZ for the life of the object and restores it afterwards.
class ZoneGuard {
 public:
  // The tzset call after the change is needed because localtime_r is not required to read TZ again
  // by itself.
  explicit ZoneGuard(const char* tz) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Unset and empty are restored differently: without TZ the system's default zone applies, while
  // an empty TZ means UTC.
  ~ZoneGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would restore TZ a second time, possibly while another guard is in force.
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

// 2024-03-09T12:00:00Z plus an offset.
std::chrono::system_clock::time_point At(std::chrono::nanoseconds offset = {}) {
  // The cast is needed where the system clock is coarser than a nanosecond, since that conversion
  // is not implicit.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1709985600)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(offset);
}

std::string Text(std::string_view s) { return FormatValue(Attr("k", s).value); }

TEST(LogValue, TextQuoting) {
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "emails", "emails"},
      {"empty", "", R"("")"},
      {"blank", " ", R"(" ")"},
      {"inner blank", "a b", R"("a b")"},
      {"equals", "=", R"("=")"},
      {"equals inside", "a=b", R"("a=b")"},
      {"double quote", "say \"hi\"", R"("say \"hi\"")"},
      {"backslash alone", "\\", "\\"},
      {"backslash in a path", "C:\\dir\\file", "C:\\dir\\file"},
      {"backslash with blank", "a\\ b", R"("a\\ b")"},
      {"DEL alone", "\x7f", "\x7f"},
      {"DEL when quoted", "a \x7f", R"("a \x7f")"},
      {"newline", "line\n", R"("line\n")"},
      {"named control escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control", std::string("\x01\x1b\x00", 3), R"("\x01\x1b\x00")"},
      {"invalid byte", "a\xff", R"("a\xff")"},
      {"truncated sequence", "\xe6\x97", R"("\xe6\x97")"},
      {"lone continuation byte", "\x80z", R"("\x80z")"},
      {"replacement character", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"no-break space", "a\xc2\xa0" "b", R"("a\u00a0b")"},
      {"ideographic space", "\xe3\x80\x80", R"("\u3000")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"zero-width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"printable accented", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"printable CJK", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"printable beyond U+FFFF", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"non-printable beyond U+FFFF", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"printable kept inside quotes", "\xc3\xa9 \xf0\x9f\x98\x80", "\"\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.in), c.want) << c.label;
  }
}

// Bytes are quoted even where the same text would stay bare. Errors print their whole chain and
// follow the quoting rule for text. The two integer limits fail if signed and unsigned values
// share one 64-bit type.
TEST(LogValue, OtherKinds) {
  struct Case {
    const char* label;
    Attr attr;
    std::string want;
  };
  const Case cases[] = {
      {"bytes are always quoted", Bytes("k", "plain"), R"("plain")"},
      {"empty bytes", Bytes("k", ""), R"("")"},
      {"bytes escaped", Bytes("k", "{\"a\":1}\n\xff"), R"("{\"a\":1}\n\xff")"},
      {"error without blank", Attr("k", drovane::Error("boom")), "boom"},
      {"wrapped error", Attr("k", drovane::Error::Wrap("failed to take task", drovane::Error::Wrap("acquire", drovane::Error("boom")))),
       R"("failed to take task: acquire: boom")"},
      {"true", Attr("k", true), "true"},
      {"false", Attr("k", false), "false"},
      {"negative int", Attr("k", -42), "-42"},
      {"zero", Attr("k", 0), "0"},
      {"smallest int64", Attr("k", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"largest uint64", Attr("k", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatValue(c.attr.value), c.want) << c.label;
  }
}

TEST(LogLevelName, NamedAndBetween) {
  struct Case {
    int level;
    const char* want;
  };
  // A level between names is written as the nearest name below plus the distance: 6 is WARN (4)
  // plus 2. Below DEBUG there is no lower name, so the distance turns negative: -10 is DEBUG (-4)
  // minus 6.
  const Case cases[] = {
      {-4, "DEBUG"}, {0, "INFO"},     {4, "WARN"},     {8, "ERROR"},     {6, "WARN+2"},    {-6, "DEBUG-2"},
      {-3, "DEBUG+1"}, {3, "INFO+3"}, {7, "WARN+3"},   {12, "ERROR+4"}, {-10, "DEBUG-6"}, {1, "INFO+1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LevelName(c.level), c.want) << c.level;
  }
}

TEST(LogTime, TruncatedMillisAndZoneForms) {
  struct Case {
    const char* tz;
    std::chrono::nanoseconds offset;
    const char* want;
  };
  // Milliseconds are cut, not rounded: 123900us gives .123, and 999999999ns must not carry into
  // the next second. The row one millisecond before the epoch needs rounding down, or it would
  // show second 0 with a negative fraction. POSIX zone strings count westwards, so "IST-5:30"
  // prints as +05:30 and "EST5" as -05:00. An offset of zero prints as Z.
  const Case cases[] = {
      {"UTC0", 123900us, "2024-03-09T12:00:00.123Z"},
      {"UTC0", 999999999ns, "2024-03-09T12:00:00.999Z"},
      {"UTC0", 0ns, "2024-03-09T12:00:00.000Z"},
      {"UTC0", -1709985600s - 1ms, "1969-12-31T23:59:59.999Z"},
      {"GMT0", 5ms, "2024-03-09T12:00:00.005Z"},
      {"IST-5:30", 123900us, "2024-03-09T17:30:00.123+05:30"},
      {"NPT-5:45", 0ns, "2024-03-09T17:45:00.000+05:45"},
      {"EST5", 42ms, "2024-03-09T07:00:00.042-05:00"},
      {"NST3:30", 0ns, "2024-03-09T08:30:00.000-03:30"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so the old zone is back before the next row sets its own.
    ZoneGuard zone(c.tz);
    EXPECT_EQ(FormatRfc3339Millis(At(c.offset)), c.want) << c.tz;
  }
}

// Without an offset the record is stamped 12:00:00 UTC. The attributes keep their order, which the
// line tests rely on.
Record MakeRecord(int level, std::string msg, std::vector<Attr> attrs, std::chrono::nanoseconds offset = {}) {
  Record r;
  r.time = At(offset);
  r.level = level;
  r.message = std::move(msg);
  r.attrs = std::move(attrs);
  return r;
}

TEST(LogLine, StartupFormat) {
  // One hour east of UTC with no summer time, so the fixed noon reads 13:00:00 in the rows below.
  ZoneGuard zone("CET-1");
  struct Case {
    const char* label;
    Record rec;
    std::string want;
  };
  // This format has whole seconds, so the 999ms of the first row vanish. The message is copied
  // raw, with its quotes and equals signs; only values are quoted. A newline is added just when
  // the message lacks one.
  const Case cases[] = {
      {"attribute", MakeRecord(kError, "Unknown command", {Attr("command", "start")}, 999ms),
       "2024/03/09 13:00:00 ERROR Unknown command command=start\n"},
      {"no attributes", MakeRecord(kError, "No command provided", {}),
       "2024/03/09 13:00:00 ERROR No command provided\n"},
      {"message never quoted; values are",
       MakeRecord(kInfo, "Failed to \"open\" x=1", {Attr("path", "a b"), Err(drovane::Error::Wrap("x", drovane::Error("y")))}),
       "2024/03/09 13:00:00 INFO Failed to \"open\" x=1 path=\"a b\" error=\"x: y\"\n"},
      {"trailing newline not doubled", MakeRecord(kWarn, "done\n", {}), "2024/03/09 13:00:00 WARN done\n"},
      {"level between names", MakeRecord(6, "m", {Attr("n", -1), Attr("ok", true)}),
       "2024/03/09 13:00:00 WARN+2 m n=-1 ok=true\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatStartupLine(c.rec), c.want) << c.label;
  }
}

TEST(LogLine, ServiceFormat) {
  ZoneGuard zone("CET-1");
  struct Case {
    const char* label;
    Record rec;
    std::string want;
  };
  // Here the message follows the quoting rule for values, so a trailing newline is escaped inside
  // the quotes and the record stays on one line.
  const Case cases[] = {
      {"bare message", MakeRecord(kInfo, "Queue", {Attr("name", "emails")}, 305900us),
       "time=2024-03-09T13:00:00.305+01:00 level=INFO msg=Queue name=emails\n"},
      {"quoted message", MakeRecord(kInfo, "Queue config", {Attr("name", "emails")}, 305ms),
       "time=2024-03-09T13:00:00.305+01:00 level=INFO msg=\"Queue config\" name=emails\n"},
      {"message ending in newline", MakeRecord(kError, "bad\n", {}),
       "time=2024-03-09T13:00:00.000+01:00 level=ERROR msg=\"bad\\n\"\n"},
      {"attributes in call order",
       MakeRecord(-6, "x", {Attr("taskId", 7), Bytes("outData", "{}"), Attr("a", ""), Err(drovane::Error("e f"))}),
       "time=2024-03-09T13:00:00.000+01:00 level=DEBUG-2 msg=x taskId=7 outData=\"{}\" a=\"\" error=\"e f\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatServiceLine(c.rec), c.want) << c.label;
  }
}

TEST(LogLine, JsonFormat) {
  ZoneGuard zone("CET-1");
  struct Case {
    const char* label;
    Record rec;
    std::string want;
  };
  // Numbers and booleans stay bare, bytes and errors become strings. DEL passes through raw, while
  // the line separator is escaped. Each invalid byte gives its own replacement character, so the
  // two bad bytes of the data row give two.
  const Case cases[] = {
      {"fields in order", MakeRecord(kInfo, "Queue config", {Attr("name", "emails")}, 305900us),
       R"({"time":"2024-03-09T13:00:00.305+01:00","level":"INFO","msg":"Queue config","name":"emails"})"
       "\n"},
      {"kinds keep their type",
       MakeRecord(-6, "x", {Attr("taskId", std::int64_t{-7}), Attr("n", 7u), Attr("dirty", true),
                            Bytes("outData", "{\"a\": 1}"), Err(drovane::Error("e: f"))}),
       R"({"time":"2024-03-09T13:00:00.000+01:00","level":"DEBUG-2","msg":"x","taskId":-7,"n":7,"dirty":true,)"
       R"("outData":"{\"a\": 1}","error":"e: f"})"
       "\n"},
      {"control characters never break the line",
       MakeRecord(kError, "bad\n", {Attr("log", std::string("a\r\nb\tc\x01" "d\x7f\\ \xe2\x80\xa8"))}),
       R"({"time":"2024-03-09T13:00:00.000+01:00","level":"ERROR","msg":"bad\n","log":"a\r\nb\tc\u0001d)"
       "\x7f"
       R"(\\ \u2028"})"
       "\n"},
      {"invalid UTF-8 becomes the replacement character", MakeRecord(kWarn, "m", {Bytes("data", "a\xff\xc3")}),
       R"({"time":"2024-03-09T13:00:00.000+01:00","level":"WARN","msg":"m","data":"a)"
       "\xef\xbf\xbd\xef\xbf\xbd"
       R"("})"
       "\n"},
      {"printable non-ASCII as it is", MakeRecord(kInfo, "caf\xc3\xa9", {}),
       R"({"time":"2024-03-09T13:00:00.000+01:00","level":"INFO","msg":"caf)"
       "\xc3\xa9"
       R"("})"
       "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatJsonLine(c.rec), c.want) << c.label;
  }
}

}  // namespace
}  // namespace drovane::log
