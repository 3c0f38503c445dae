#include "db/timestamp.hpp"

#include <cstdint>
#include <limits>
#include <string>

namespace drovane::db {
namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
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

}  // namespace

Result<std::chrono::system_clock::time_point> ParseTimestamptz(std::string_view text) {
  using std::chrono::system_clock;
  if (text == "infinity") return system_clock::time_point::max();
  if (text == "-infinity") return system_clock::time_point::min();
  auto bad = [&] { return Fail("cannot parse \"" + std::string(text) + "\" as a timestamp with time zone"); };

  Cursor c(text);
  std::int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, frac = 0;
  if (!c.Digits(4, 9, &y) || !c.Eat('-') || !c.Digits(2, 2, &mo) || !c.Eat('-') || !c.Digits(2, 2, &d) ||
      !c.Eat(' ') || !c.Digits(2, 2, &h) || !c.Eat(':') || !c.Digits(2, 2, &mi) || !c.Eat(':') ||
      !c.Digits(2, 2, &s))
    return bad();
  if (c.Eat('.')) {
    int n = c.DigitsRead(&frac, 6);
    if (n == 0) return bad();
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
  if (bc) y = 1 - y;

  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 24 || mi > 59 || s > 60) return bad();
  std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  std::int64_t offset = sign * (oh * 3600 + om * 60 + os);
  std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + s - offset;

  using Dur = system_clock::duration;
  constexpr std::int64_t per_sec = std::chrono::duration_cast<Dur>(std::chrono::seconds(1)).count();
  constexpr std::int64_t per_micro = std::chrono::duration_cast<Dur>(std::chrono::microseconds(1)).count();
  std::int64_t ticks = 0;
  if (__builtin_mul_overflow(secs, per_sec, &ticks) || __builtin_add_overflow(ticks, frac * per_micro, &ticks))
    return Fail("timestamp " + std::string(text) + " is out of range");
  return system_clock::time_point(Dur(ticks));
}

}  // namespace drovane::db
