// Reading timestamptz values from their ISO text form. Private to db/.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace drovane::db {

// Parses the server's ISO output for timestamp with time zone, such as
// "2024-05-06 07:08:09.123456+02", "1900-01-01 00:00:00+00:19:32" or
// "4713-11-24 00:00:00+00 BC"; "infinity" and "-infinity" give the largest
// and smallest instants. The server's last 29 years (after 294247) read as
// the largest instant.
Result<std::chrono::sys_time<std::chrono::microseconds>> ParseTimestamptz(std::string_view text);

// The instant as text that the server reads as timestamp with time zone, in
// UTC: "2024-05-06 05:08:09.123456+00".
std::string FormatTimestamptz(std::chrono::sys_time<std::chrono::microseconds> t);

}  // namespace drovane::db
