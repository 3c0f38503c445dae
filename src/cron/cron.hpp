// Cron expressions in a time zone: when a recurring schedule ticks.
//
//   auto s = cron::Schedule::Parse("0 30 2 * * mon-fri", "Europe/Berlin");
//   std::optional<std::chrono::sys_seconds> next = s->Next(now);
//
// Five fields (minute, hour, day of month, month, day of week) as classic
// cron has them, or six with seconds first. Each field is a comma-separated
// list of "*", a value, a range "a-b", each optionally followed by a step
// "/n" ("a/n" is "a" to the end of the field's range). Months and days of the
// week may be named by their first three letters (jan, mon), in any case; day
// of week 0 and 7 are both Sunday. The macros @yearly (@annually), @monthly,
// @weekly, @daily (@midnight) and @hourly stand for their classic fields.
// Day of month and day of week follow classic cron: when both are restricted
// (neither starts with "*"), a day matches when either does; otherwise both
// must.
//
// The fields are matched against the local time of the zone (UTC when none
// is given), read from the system's time zone database. A local time that a
// clock change skips does not tick; a local time that a clock change repeats
// ticks once, at its first occurrence.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace drovane::cron {

// Parse's error for a zone that the time zone database does not have.
inline const ErrorKind kUnknownZone{"unknown time zone"};

struct Zone;

class Schedule {
 public:
  // The expression and the zone's IANA name ("Europe/Berlin"); an empty zone
  // is UTC. The error says what is wrong, without naming the schedule; for
  // a zone that does not exist it has the kind kUnknownZone.
  static Result<Schedule> Parse(std::string_view expr, std::string_view zone = "");

  // The first tick after t; nullopt when none comes within kHorizonYears
  // (an expression such as "0 0 30 2 *" never ticks).
  std::optional<std::chrono::sys_seconds> Next(std::chrono::sys_seconds t) const;
  // The last tick at or before t; nullopt when none came within kHorizonYears.
  std::optional<std::chrono::sys_seconds> Prev(std::chrono::sys_seconds t) const;

  static constexpr int kHorizonYears = 8;

 private:
  Schedule() = default;
  bool dayMatches(std::chrono::year_month_day ymd) const;
  // The first local time after (or the last at or before) local, as seconds
  // since the local epoch, whose fields match.
  std::optional<std::int64_t> nextLocal(std::int64_t local) const;
  std::optional<std::int64_t> prevLocal(std::int64_t local) const;

  std::uint64_t seconds_ = 0;  // bit n: second n
  std::uint64_t minutes_ = 0;
  std::uint32_t hours_ = 0;
  std::uint32_t days_ = 0;      // bit n: day of month n (1..31)
  std::uint32_t months_ = 0;    // bit n: month n (1..12)
  std::uint32_t weekdays_ = 0;  // bit n: day n of the week, 0 Sunday
  bool daysStar_ = false;
  bool weekdaysStar_ = false;
  std::shared_ptr<const Zone> zone_;  // null: UTC
};

}  // namespace drovane::cron
