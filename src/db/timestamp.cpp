/*
 * Turns timestamp text into microsecond instants and back. Parsing walks the text once from left
 * to right with a Cursor, then checks field ranges, turns the date into a day count, subtracts the
 * zone offset and clamps what does not fit in 64 bits. Formatting splits an instant into day and
 * time of day and writes it in UTC.
 */
#include "db/timestamp.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

namespace drovane::db {
namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  // Stops at max digits, so a surplus digit is left for the next step to reject. On failure the
  // position may already have moved and *out is written, so the caller must give up rather than
  // try another reading.
  bool Digits(int min, int max, std::int64_t* out) {
    std::int64_t v = 0;
    int n = 0;
    while (pos_ < s_.size() && n < max && s_[pos_] >= '0' && s_[pos_] <= '9') {
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
      ++n;
    }
    *out = v;
    return n >= min;
  }
  int DigitsRead(std::int64_t* out, int max) {
    std::size_t start = pos_;
    Digits(0, max, out);
    return static_cast<int>(pos_ - start);
  }
  bool Eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Rest(std::string_view r) {
    if (s_.substr(pos_) == r) {
      pos_ = s_.size();
      return true;
    }
    return false;
  }
  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must already be in 1 to 12, since it indexes the table.
std::int64_t DaysInMonth(std::int64_t y, std::int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, for
// any year that fits (the standard year type stops at 32767).
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // The year is counted from March, which puts the leap day last. 1970-01-01 becomes year 1969
  // with era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 gives 0.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too: -1 gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

Result<std::chrono::sys_time<std::chrono::microseconds>> ParseTimestamptz(std::string_view text) {
  using Instant = std::chrono::sys_time<std::chrono::microseconds>;
  if (text == "infinity") return Instant::max();
  if (text == "-infinity") return Instant::min();
  auto bad = [&] { return Fail("cannot parse \"" + std::string(text) + "\" as a timestamp with time zone"); };

  Cursor c(text);
  std::int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, frac = 0;
  if (!c.Digits(4, 9, &y) || !c.Eat('-') || !c.Digits(2, 2, &mo) || !c.Eat('-') || !c.Digits(2, 2, &d) || !c.Eat(' ') ||
      !c.Digits(2, 2, &h) || !c.Eat(':') || !c.Digits(2, 2, &mi) || !c.Eat(':') || !c.Digits(2, 2, &s))
    return bad();
  if (c.Eat('.')) {
    int n = c.DigitsRead(&frac, 6);
    if (n == 0) return bad();
    // Scales to microseconds: ".5" reads as 5 with n = 1 and becomes 500000.
    for (; n < 6; ++n) frac *= 10;
  }
  int sign = 0;
  if (c.Eat('+')) {
    sign = 1;
  } else if (c.Eat('-')) {
    sign = -1;
  } else {
    return bad();
  }
  std::int64_t oh = 0, om = 0, os = 0;
  if (!c.Digits(2, 2, &oh)) return bad();
  if (c.Eat(':') && !c.Digits(2, 2, &om)) return bad();
  if (c.Eat(':') && !c.Digits(2, 2, &os)) return bad();
  bool bc = c.Rest(" BC");
  if (!c.AtEnd()) return bad();
  // 1 BC is year 0, so 4713 BC becomes -4712. This must precede the day check, which needs the
  // leap rule of the converted year.
  if (bc) y = 1 - y;

  // The month is tested before DaysInMonth uses it. Hour 24 and second 60 pass and carry over in
  // the sum below.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 24 || mi > 59 || s > 60) return bad();
  const std::int64_t days = DaysFromCivil(y, mo, d);
  std::int64_t offset = sign * (oh * 3600 + om * 60 + os);
  std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + s - offset;

  std::int64_t micros = 0;
  if (__builtin_mul_overflow(secs, std::int64_t{1000000}, &micros) || __builtin_add_overflow(micros, frac, &micros)) {
    return secs > 0 ? Instant::max() : Instant::min();
  }
  return Instant(std::chrono::microseconds(micros));
}

std::string FormatTimestamptz(std::chrono::sys_time<std::chrono::microseconds> t) {
  // Floor keeps the time of day non-negative before 1970: -1 microsecond is 23:59:59.999999 on
  // 1969-12-31.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const auto us = (t - day).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld.%06lld+00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(us / 3600000000LL), static_cast<long long>(us / 60000000LL % 60),
                static_cast<long long>(us / 1000000LL % 60), static_cast<long long>(us % 1000000LL));
  return buf;
}

}  // namespace drovane::db
