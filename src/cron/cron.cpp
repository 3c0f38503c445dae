/*
 * Parses a cron expression into one bit set per field and searches those sets for the nearest
 * tick. The search runs on local seconds: a count since 1970 that reads the wall clock as if it
 * were UTC, so that days are 86400 seconds long whatever the zone does. Next and Prev convert
 * their instant to local seconds, take candidates from nextLocal or prevLocal, and map each back
 * with toSys until one exists and lies on the right side of the instant. A null zone is UTC and
 * makes both conversions the identity.
 */
#include "cron/cron.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <exception>
#include <vector>

#include <date/tz.h>

namespace drovane::cron {

// Defined here so that the header needs only the name, not the date library. tz points into the
// library's own database and is not owned.
struct Zone {
  const date::time_zone* tz = nullptr;
};

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::sys_seconds;
using std::chrono::year_month_day;

constexpr std::int64_t kDay = 86400;

// The inclusive range of a field's values, and the names that may stand for them. parseField uses
// lo and hi for "*" as well as for the range check.
struct Field {
  const char* name;
  int lo;
  int hi;
  const std::array<const char*, 13>* names;  // by value; null entries unused
};

constexpr std::array<const char*, 13> kMonthNames = {nullptr, "jan", "feb", "mar", "apr", "may", "jun",
                                                     "jul",   "aug", "sep", "oct", "nov", "dec"};
// The index is the value, so "sun" is 0; 7 has no name and can only be written as a number.
constexpr std::array<const char*, 13> kWeekdayNames = {"sun",   "mon",   "tue",   "wed",   "thu",   "fri",  "sat",
                                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

constexpr Field kSecond{"second", 0, 59, nullptr};
constexpr Field kMinute{"minute", 0, 59, nullptr};
constexpr Field kHour{"hour", 0, 23, nullptr};
constexpr Field kDayOfMonth{"day of month", 1, 31, nullptr};
constexpr Field kMonth{"month", 1, 12, &kMonthNames};
// The range reaches 7 so that both numbers for Sunday parse; Parse folds bit 7 into bit 0
// afterwards.
constexpr Field kDayOfWeek{"day of week", 0, 7, &kWeekdayNames};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Tries the names first, then a decimal number that must fill the whole text. "mon" matches, but
// "monday" and "5x" fail.
Result<int> value(std::string_view text, const Field& f) {
  if (f.names != nullptr) {
    const std::string l = lower(text);
    for (std::size_t i = 0; i < f.names->size(); ++i) {
      if ((*f.names)[i] != nullptr && l == (*f.names)[i]) return static_cast<int>(i);
    }
  }
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is no digit, so the end must be compared to catch
  // trailing text.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail(std::string(f.name) + ": \"" + std::string(text) + "\" is not a value");
  }
  if (v < f.lo || v > f.hi) {
    return Fail(std::string(f.name) + ": " + std::to_string(v) + " is out of range " + std::to_string(f.lo) + "-" +
                std::to_string(f.hi));
  }
  return v;
}

// The bits of a field's text: items separated by commas.
Result<std::uint64_t> parseField(std::string_view text, const Field& f) {
  // The highest value in any field is 59, so 64 bits hold every field.
  std::uint64_t bits = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    // Catches a leading, trailing or doubled comma: for "1," the second item starts at the end of
    // the text and is empty.
    if (item.empty()) return Fail(std::string(f.name) + ": empty item in \"" + std::string(text) + "\"");
    std::string_view range = item;
    int step = 1;
    const bool stepped = item.find('/') != std::string_view::npos;
    if (stepped) {
      const std::size_t slash = item.find('/');
      range = item.substr(0, slash);
      const std::string_view s = item.substr(slash + 1);
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), step);
      // A step below 1 would keep the loop over the values from moving forward.
      if (s.empty() || ec != std::errc() || end != s.data() + s.size() || step < 1) {
        return Fail(std::string(f.name) + ": \"" + std::string(s) + "\" is not a step");
      }
    }
    int lo = f.lo;
    int hi = f.hi;
    if (range == "*") {
      if (f.lo == 0 && f.hi == 7) hi = 6;  // Sunday once
    } else if (const std::size_t dash = range.find('-'); dash != std::string_view::npos) {
      auto a = value(range.substr(0, dash), f);
      if (!a) return Fail(a.error());
      auto b = value(range.substr(dash + 1), f);
      if (!b) return Fail(b.error());
      // Ranges do not wrap. "sat-sun" is 6 to 0 and fails, while "6-7" covers the same two days.
      if (*a > *b) {
        return Fail(std::string(f.name) + ": the range \"" + std::string(range) + "\" runs backwards");
      }
      lo = *a;
      hi = *b;
    } else {
      auto a = value(range, f);
      if (!a) return Fail(a.error());
      lo = *a;
      // In the minute field "5/15" gives 5, 20, 35 and 50, but "5" gives 5 alone. For the day of
      // week the end is 7, so "1/2" includes Sunday.
      hi = stepped ? f.hi : *a;
    }
    // "10-20/5" sets bits 10, 15 and 20. Items are joined by OR, so overlaps and duplicates do no
    // harm.
    for (int v = lo; v <= hi; v += step) bits |= std::uint64_t{1} << v;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return bits;
}

// Splits on runs of white space. The results are views into s, whose text must outlive them; blank
// text gives no words.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) != 0) ++i;
    std::size_t j = i;
    while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j])) == 0) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Division rounding down, where C++ rounds towards zero. For -1 and 86400 it gives -1, not 0,
// which keeps times before 1970 on the right day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Civil {
  year_month_day ymd;
  std::int64_t dayStart = 0;  // local seconds at 00:00 of that day
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Splits local seconds into date and time of day. For -1, d is -1 and tod is 86399, so the result
// is 1969-12-31 23:59:59.
Civil civil(std::int64_t local) {
  const std::int64_t d = floorDiv(local, kDay);
  const std::int64_t tod = local - d * kDay;
  return Civil{year_month_day{sys_days{days{d}}}, d * kDay, static_cast<int>(tod / 3600),
               static_cast<int>(tod / 60 % 60), static_cast<int>(tod % 60)};
}

std::int64_t daySeconds(year_month_day ymd) { return sys_days{ymd}.time_since_epoch().count() * kDay; }

bool has(std::uint64_t bits, int n) { return ((bits >> n) & 1U) != 0; }

}  // namespace

// Reads the fields from left to right and reports the first bad one; the zone is looked up last,
// once the expression is known to be good.
Result<Schedule> Schedule::Parse(std::string_view expr, std::string_view zone) {
  std::vector<std::string_view> f = words(expr);
  static const std::array<std::pair<const char*, const char*>, 7> kMacros = {{
      {"@yearly", "0 0 1 1 *"},
      {"@annually", "0 0 1 1 *"},
      {"@monthly", "0 0 1 * *"},
      {"@weekly", "0 0 * * 0"},
      {"@daily", "0 0 * * *"},
      {"@midnight", "0 0 * * *"},
      {"@hourly", "0 * * * *"},
  }};
  if (f.size() == 1 && f[0].starts_with('@')) {
    const std::string name = lower(f[0]);
    const char* fields = nullptr;
    for (const auto& [macro, text] : kMacros) {
      if (name == macro) fields = text;
    }
    if (fields == nullptr) return Fail("unknown macro \"" + std::string(f[0]) + "\"");
    // The new words point into string literals, so they stay valid for the rest of the call. A
    // macro has five fields and takes the same path as typed ones.
    f = words(fields);
  }
  if (f.size() != 5 && f.size() != 6) {
    // Appended piece by piece: g++ 12's optimiser misreads "literal" + string
    // here as an overlapping copy (-Wrestrict).
    std::string what = "\"";
    what.append(expr);
    what += "\" has " + std::to_string(f.size()) +
            " fields; a cron expression has five (minute hour day-of-month month day-of-week) or six (second first)";
    return Fail(what);
  }
  Schedule s;
  std::size_t i = 0;
  if (f.size() == 6) {
    auto b = parseField(f[i++], kSecond);
    if (!b) return Fail(b.error());
    s.seconds_ = *b;
  } else {
    // Bit 0: a five-field expression ticks at second 0 of its minutes.
    s.seconds_ = 1;
  }
  auto minutes = parseField(f[i++], kMinute);
  if (!minutes) return Fail(minutes.error());
  auto hours = parseField(f[i++], kHour);
  if (!hours) return Fail(hours.error());
  s.daysStar_ = f[i].starts_with('*');
  auto dom = parseField(f[i++], kDayOfMonth);
  if (!dom) return Fail(dom.error());
  auto months = parseField(f[i++], kMonth);
  if (!months) return Fail(months.error());
  s.weekdaysStar_ = f[i].starts_with('*');
  auto dow = parseField(f[i++], kDayOfWeek);
  if (!dow) return Fail(dow.error());
  s.minutes_ = *minutes;
  // The highest bits here are 23, 31 and 12, so the narrowing loses nothing.
  s.hours_ = static_cast<std::uint32_t>(*hours);
  s.days_ = static_cast<std::uint32_t>(*dom);
  s.months_ = static_cast<std::uint32_t>(*months);
  // Day 7 is Sunday as well.
  s.weekdays_ = static_cast<std::uint32_t>((*dow & 0x7f) | ((*dow >> 7) & 1U));

  if (!zone.empty()) {
    try {
      // locate_zone throws for a name it does not have; the catch turns that into an error result.
      s.zone_ = std::make_shared<const Zone>(Zone{date::locate_zone(zone)});
    } catch (const std::exception&) {
      return Fail(Error("unknown time zone \"" + std::string(zone) + "\"", kUnknownZone));
    }
  }
  return s;
}

bool Schedule::dayMatches(year_month_day ymd) const {
  const bool dom = has(days_, static_cast<int>(static_cast<unsigned>(ymd.day())));
  const bool dow = has(weekdays_, static_cast<int>(std::chrono::weekday{sys_days{ymd}}.c_encoding()));
  if (daysStar_ || weekdaysStar_) return dom && dow;
  return dom || dow;
}

// Checks from month down to second. A mismatch jumps to the start of the next such unit, which
// cannot skip a match, and all checks start again because the jump may have crossed into a new
// day, month or year. For "30 2 * * *" at 01:10:05 it goes to 02:00:00, then minute by minute to
// 02:30:00.
std::optional<std::int64_t> Schedule::nextLocal(std::int64_t local) const {
  std::int64_t t = local + 1;
  // Bounds the search for dates that never come, such as 30 February. Eight years still reach the
  // next 29 February across a century year without one, as from 2096 to 2104.
  const int lastYear = static_cast<int>(civil(local).ymd.year()) + kHorizonYears;
  for (;;) {
    const Civil c = civil(t);
    if (static_cast<int>(c.ymd.year()) > lastYear) return std::nullopt;
    const auto month = static_cast<int>(static_cast<unsigned>(c.ymd.month()));
    if (!has(months_, month)) {
      // Starting from day 1 keeps the date valid after adding a month, and December carries into
      // the next year.
      t = daySeconds((c.ymd.year() / c.ymd.month() / 1) + std::chrono::months{1});
      continue;
    }
    if (!dayMatches(c.ymd)) {
      t = c.dayStart + kDay;
      continue;
    }
    if (!has(hours_, c.hour)) {
      t = c.dayStart + (std::int64_t{c.hour} + 1) * 3600;
      continue;
    }
    if (!has(minutes_, c.minute)) {
      t = c.dayStart + std::int64_t{c.hour} * 3600 + (std::int64_t{c.minute} + 1) * 60;
      continue;
    }
    if (!has(seconds_, c.second)) {
      ++t;
      continue;
    }
    return t;
  }
}

// The mirror of nextLocal, except that local itself may match. A mismatch jumps to the last second
// before the unit: a wrong minute at 10:17:30 leads to 10:16:59.
std::optional<std::int64_t> Schedule::prevLocal(std::int64_t local) const {
  std::int64_t t = local;
  const int firstYear = static_cast<int>(civil(local).ymd.year()) - kHorizonYears;
  for (;;) {
    const Civil c = civil(t);
    if (static_cast<int>(c.ymd.year()) < firstYear) return std::nullopt;
    const auto month = static_cast<int>(static_cast<unsigned>(c.ymd.month()));
    if (!has(months_, month)) {
      t = daySeconds(c.ymd.year() / c.ymd.month() / 1) - 1;
      continue;
    }
    if (!dayMatches(c.ymd)) {
      t = c.dayStart - 1;
      continue;
    }
    if (!has(hours_, c.hour)) {
      t = c.dayStart + std::int64_t{c.hour} * 3600 - 1;
      continue;
    }
    if (!has(minutes_, c.minute)) {
      t = c.dayStart + std::int64_t{c.hour} * 3600 + std::int64_t{c.minute} * 60 - 1;
      continue;
    }
    if (!has(seconds_, c.second)) {
      --t;
      continue;
    }
    return t;
  }
}

namespace {

// What a local time is in the zone: one instant, none (skipped by a clock
// change) or two (repeated by one; the first is given).
struct Mapped {
  bool exists = false;
  std::int64_t first = 0;  // sys seconds
};

Mapped toSys(const Zone* zone, std::int64_t local) {
  if (zone == nullptr) return {true, local};
  const auto info = zone->tz->get_info(date::local_seconds{std::chrono::seconds{local}});
  if (info.result == date::local_info::nonexistent) return {false, 0};
  // For a repeated time, first holds the offset in force before the change, which gives the
  // earlier instant. With an offset of 7200, local 12:00 becomes 10:00 UTC.
  return {true, local - info.first.offset.count()};
}

// Unlike toSys this has one answer for every instant, since an instant has exactly one offset.
std::int64_t toLocal(const Zone* zone, std::int64_t sys) {
  if (zone == nullptr) return sys;
  return sys + zone->tz->get_info(sys_seconds{std::chrono::seconds{sys}}).offset.count();
}

}  // namespace

// Say clocks go back from 03:00 to 02:00 and t is 02:10 in the second pass. The candidate 02:30
// maps to its first pass, which is before t, so the search moves on to the next day.
std::optional<sys_seconds> Schedule::Next(sys_seconds t) const {
  const std::int64_t u = t.time_since_epoch().count();
  std::int64_t local = toLocal(zone_.get(), u);
  for (;;) {
    auto cand = nextLocal(local);
    if (!cand) return std::nullopt;
    const Mapped m = toSys(zone_.get(), *cand);
    // Skipped by a clock change; or repeated by one and its first occurrence
    // has passed already.
    if (m.exists && m.first > u) return sys_seconds{std::chrono::seconds{m.first}};
    // nextLocal looks strictly after its argument, so the same candidate cannot return.
    local = *cand;
  }
}

std::optional<sys_seconds> Schedule::Prev(sys_seconds t) const {
  const std::int64_t u = t.time_since_epoch().count();
  std::int64_t local = toLocal(zone_.get(), u);
  if (zone_) {
    // After a clock was set back, the local times just passed include those
    // of the first pass through the repeated hour, which lie ahead of the
    // local time now.
    const auto info = zone_->tz->get_info(t);
    const std::int64_t begin = info.begin.time_since_epoch().count();
    // info.begin is when the present offset took effect. A day is far longer than the usual clock
    // change, so later instants need no correction.
    if (u - begin < kDay) {
      // The local time one second before the change, such as 02:59:59. Seen from 02:10 in the
      // second pass it is larger, and the search starts there and can find 02:45 of the first
      // pass. After a change forward it is smaller and is ignored.
      const std::int64_t last = toLocal(zone_.get(), begin - 1);
      if (last > local) local = last;
    }
  }
  for (;;) {
    auto cand = prevLocal(local);
    if (!cand) return std::nullopt;
    const Mapped m = toSys(zone_.get(), *cand);
    if (m.exists && m.first <= u) return sys_seconds{std::chrono::seconds{m.first}};
    // prevLocal may return its own argument, so step back a second to avoid getting the same
    // candidate again.
    local = *cand - 1;
  }
}

}  // namespace drovane::cron
