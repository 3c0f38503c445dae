// Cron expressions as classic cron documents them, in time zones with
// clock changes.
#include "cron/cron.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace drovane::cron {
namespace {

using std::chrono::sys_seconds;

// "2026-01-01T00:07:00Z" and back; "none" for nullopt.
sys_seconds At(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The 6 counts converted numbers, so text with a part missing fails here. EXPECT is used because
  // ASSERT cannot appear in a function that returns a value.
  EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%dZ", &y, &mo, &d, &h, &mi, &s), 6) << text;
  using namespace std::chrono;
  // sys_days counts days in UTC, so the machine's own zone has no effect on the tables.
  return sys_days{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}} + hours{h} + minutes{mi} +
         seconds{s};
}

// Giving nullopt a text lets a row expect "no tick" in the same column as a time.
std::string Text(std::optional<sys_seconds> t) {
  if (!t) return "none";
  using namespace std::chrono;
  // floor also rounds down before 1970, so the seconds left over always lie in 0 to 86399.
  const auto day = floor<days>(*t);
  const year_month_day ymd{day};
  const auto s = (*t - day).count();
  char buf[96];
  // For 02:30:00 the rest is 9000 seconds: 9000 / 3600 is hour 2, 9000 / 60 % 60 is minute 30, and
  // 9000 % 60 is second 0.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return buf;
}

// A row asks for both neighbours of one instant. All instants are UTC, even when the expression is
// read in a named zone: 9 o'clock in New York appears as 14:00Z in winter and 13:00Z in summer.
struct Case {
  const char* what;
  // Five fields start with the minute, six with the second; a macro stands alone.
  const char* expr;
  const char* zone;
  const char* from;
  // Next is strict and Prev is not: from 00:15 a quarter-hourly schedule gives 00:30 and 00:15.
  // Where no date can match, such as 30 February, both searches must come to an end and give
  // "none".
  const char* next;  // the first tick after from
  const char* prev;  // the last tick at or before from
};

// 2026-01-01 is a Thursday. Europe/Berlin moves from 02:00 CET to 03:00 CEST
// on 2026-03-29 (01:00Z) and from 03:00 CEST back to 02:00 CET on 2026-10-25
// (01:00Z); America/New_York is UTC-5 in winter and UTC-4 in summer.
const Case kCases[] = {
    {"every 15 minutes", "*/15 * * * *", "", "2026-01-01T00:07:00Z", "2026-01-01T00:15:00Z", "2026-01-01T00:00:00Z"},
    {"a tick is not after itself", "*/15 * * * *", "", "2026-01-01T00:15:00Z", "2026-01-01T00:30:00Z",
     "2026-01-01T00:15:00Z"},
    {"list and range", "0 8,12-13 * * *", "", "2026-01-01T12:30:00Z", "2026-01-01T13:00:00Z", "2026-01-01T12:00:00Z"},
    {"range with a step", "5-10/2 * * * *", "", "2026-01-01T00:07:30Z", "2026-01-01T00:09:00Z", "2026-01-01T00:07:00Z"},
    {"value with a step runs to the end", "50/5 * * * *", "", "2026-01-01T00:56:00Z", "2026-01-01T01:50:00Z",
     "2026-01-01T00:55:00Z"},
    {"weekdays by name", "30 2 * * mon-fri", "", "2026-01-03T00:00:00Z", "2026-01-05T02:30:00Z",
     "2026-01-02T02:30:00Z"},
    {"names in any case", "0 12 1 jan,JUL *", "", "2026-02-01T00:00:00Z", "2026-07-01T12:00:00Z",
     "2026-01-01T12:00:00Z"},
    {"day of week 7 is Sunday", "0 0 * * 7", "", "2026-01-01T00:00:00Z", "2026-01-04T00:00:00Z",
     "2025-12-28T00:00:00Z"},
    {"both days restricted: either matches", "0 0 13 * fri", "", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z",
     "2025-12-26T00:00:00Z"},
    {"day of week unrestricted: the day of month decides", "0 0 13 * *", "", "2026-01-01T00:00:00Z",
     "2026-01-13T00:00:00Z", "2025-12-13T00:00:00Z"},
    {"a field starting with * counts as unrestricted: both must match", "0 0 13 * */2", "", "2026-01-01T00:00:00Z",
     "2026-01-13T00:00:00Z", "2025-12-13T00:00:00Z"},
    {"leap day", "0 0 29 2 *", "", "2026-03-01T00:00:00Z", "2028-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
    {"a day that never comes", "0 0 30 2 *", "", "2026-03-01T00:00:00Z", "none", "none"},
    {"six fields: seconds first", "*/2 * * * * *", "", "2026-01-01T00:00:01Z", "2026-01-01T00:00:02Z",
     "2026-01-01T00:00:00Z"},
    {"six fields with a step from a value", "0/20 30 * * * *", "", "2026-01-01T00:30:41Z", "2026-01-01T01:30:00Z",
     "2026-01-01T00:30:40Z"},
    {"@yearly", "@yearly", "", "2026-06-01T00:00:00Z", "2027-01-01T00:00:00Z", "2026-01-01T00:00:00Z"},
    {"@annually", "@annually", "", "2026-06-01T00:00:00Z", "2027-01-01T00:00:00Z", "2026-01-01T00:00:00Z"},
    {"@monthly", "@monthly", "", "2026-06-15T00:00:00Z", "2026-07-01T00:00:00Z", "2026-06-01T00:00:00Z"},
    {"@weekly", "@Weekly", "", "2026-01-01T00:00:00Z", "2026-01-04T00:00:00Z", "2025-12-28T00:00:00Z"},
    {"@daily", "@daily", "", "2026-01-01T10:00:00Z", "2026-01-02T00:00:00Z", "2026-01-01T00:00:00Z"},
    {"@midnight", "@midnight", "", "2026-01-01T10:00:00Z", "2026-01-02T00:00:00Z", "2026-01-01T00:00:00Z"},
    {"@hourly", "@hourly", "", "2026-01-01T10:20:00Z", "2026-01-01T11:00:00Z", "2026-01-01T10:00:00Z"},
    {"local time in winter", "0 9 * * *", "America/New_York", "2026-01-10T00:00:00Z", "2026-01-10T14:00:00Z",
     "2026-01-09T14:00:00Z"},
    {"local time in summer", "0 9 * * *", "America/New_York", "2026-07-10T00:00:00Z", "2026-07-10T13:00:00Z",
     "2026-07-09T13:00:00Z"},
    {"a tick in the gap of a clock change is skipped", "30 2 * * *", "Europe/Berlin", "2026-03-28T12:00:00Z",
     "2026-03-30T00:30:00Z", "2026-03-28T01:30:00Z"},
    {"after the gap: the hour skipped has no tick", "30 2 * * *", "Europe/Berlin", "2026-03-29T06:00:00Z",
     "2026-03-30T00:30:00Z", "2026-03-28T01:30:00Z"},
    {"every half hour across the gap", "*/30 * * * *", "Europe/Berlin", "2026-03-29T00:45:00Z", "2026-03-29T01:00:00Z",
     "2026-03-29T00:30:00Z"},
    {"a repeated hour ticks at its first occurrence", "30 2 * * *", "Europe/Berlin", "2026-10-24T12:00:00Z",
     "2026-10-25T00:30:00Z", "2026-10-24T00:30:00Z"},
    {"and not at its second", "30 2 * * *", "Europe/Berlin", "2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z",
     "2026-10-25T00:30:00Z"},
    {"hourly: the repeated hour runs once", "0 * * * *", "Europe/Berlin", "2026-10-25T00:00:00Z",
     "2026-10-25T02:00:00Z", "2026-10-25T00:00:00Z"},
    {"during the second pass the last tick is the first pass's", "*/30 * * * *", "Europe/Berlin",
     "2026-10-25T01:15:00Z", "2026-10-25T02:00:00Z", "2026-10-25T00:30:00Z"},
};

TEST(Cron, NextAndPreviousTicks) {
  // For the Berlin rows: 02:30 does not exist on 29 March, so that day is skipped and the next
  // tick is 00:30Z on the 30th. On 25 October 02:30 comes twice, at 00:30Z and 01:30Z, and only
  // the first ticks. At 01:15Z, inside the second pass, the previous tick is therefore still
  // 00:30Z and the next is 02:00Z, which is 03:00 local time.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.expr + " " + c.zone);
    auto s = Schedule::Parse(c.expr, c.zone);
    // Stops the test on a refused expression, because s is dereferenced below.
    ASSERT_TRUE(s) << s.error().What();
    EXPECT_EQ(Text(s->Next(At(c.from))), c.next);
    EXPECT_EQ(Text(s->Prev(At(c.from))), c.prev);
  }
}

TEST(Cron, MalformedExpressionsAndZonesAreRefused) {
  struct Bad {
    const char* expr;
    const char* zone;
    // A part of the message is enough, so rows give only the piece that identifies the mistake.
    const char* error;
  };
  const Bad bad[] = {
      {"", "", "\"\" has 0 fields; a cron expression has five"},
      {"* * * *", "", "has 4 fields"},
      {"* * * * * * *", "", "has 7 fields"},
      {"60 * * * *", "", "minute: 60 is out of range 0-59"},
      {"* 24 * * *", "", "hour: 24 is out of range 0-23"},
      {"* * 0 * *", "", "day of month: 0 is out of range 1-31"},
      {"* * * 13 *", "", "month: 13 is out of range 1-12"},
      {"* * * * 8", "", "day of week: 8 is out of range 0-7"},
      {"60 * * * * *", "", "second: 60 is out of range 0-59"},
      {"5-1 * * * *", "", "minute: the range \"5-1\" runs backwards"},
      {"*/0 * * * *", "", "minute: \"0\" is not a step"},
      {"*/ * * * *", "", "minute: \"\" is not a step"},
      {"x * * * *", "", "minute: \"x\" is not a value"},
      {"* * * foo *", "", "month: \"foo\" is not a value"},
      {"* * * * mon-", "", "day of week: \"\" is not a value"},
      {"1,,2 * * * *", "", "minute: empty item in \"1,,2\""},
      {"@reboot", "", "unknown macro \"@reboot\""},
      {"@daily 5", "", "has 2 fields"},
      {"* * * * *", "Mars/Olympus_Mons", "unknown time zone \"Mars/Olympus_Mons\""},
      {"* * * * *", "../../etc/passwd", "unknown time zone"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(std::string(b.expr) + " " + b.zone);
    auto s = Schedule::Parse(b.expr, b.zone);
    // error() may be read only when there is no value, so a schedule that parses must stop the
    // test here.
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().What().find(b.error), std::string::npos) << s.error().What();
  }
}

}  // namespace
}  // namespace drovane::cron
