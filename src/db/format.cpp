/*
 * Renders durations and fills message templates for log lines and errors. FormatDuration picks a
 * single unit below one second and splits longer spans into hours, minutes and seconds, with
 * Decimal supplying the fraction. FormatText walks its template once and copies values in without
 * scanning them, so a percent sign inside a value is not taken for a verb.
 */
#include "db/format.hpp"

#include <cstdint>

namespace drovane::db {

namespace {

// value / 10^digits written as a decimal with trailing zeros of the fraction
// removed.
std::string Decimal(std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  std::uint64_t frac = value % scale;
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  // Puts back the zeros that to_string drops: 1050 with 3 digits has frac 50, padded to 050, and
  // ends as 1.05.
  f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
  while (f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  // The magnitude, also for the most negative value.
  const std::uint64_t u = n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1'000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = Decimal(u, 3) + "\xc2\xb5s";  // µs
  } else if (u < 1'000'000'000) {
    out = Decimal(u, 6) + "ms";
  } else {
    const std::uint64_t secs = u / 1'000'000'000;
    const std::uint64_t hours = secs / 3600;
    const std::uint64_t minutes = secs / 60 % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += Decimal(secs % 60 * 1'000'000'000 + u % 1'000'000'000, 9) + "s";
  }
  return n < 0 ? "-" + out : out;
}

std::string FormatText(std::string_view format, std::initializer_list<std::string> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[i + 1];
    if (verb == '%') {
      out += '%';
      ++i;
    } else if (verb == 'v' || verb == 's' || verb == 'd') {
      // With too few values the verb vanishes from the output; values left over are ignored.
      if (next != values.end()) out += *next++;
      ++i;
    } else {
      // Copies the percent sign alone; the next round copies the character after it.
      out += c;
    }
  }
  return out;
}

}  // namespace drovane::db
