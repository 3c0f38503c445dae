// Reading timestamptz values from their ISO text form. Private to db/.
#pragma once

#include <chrono>
#include <string_view>

#include "core/error.hpp"

namespace drovane::db {

// Parses the server's ISO output for timestamp with time zone, such as
// "2024-05-06 07:08:09.123456+02" or "1900-01-01 00:00:00+00:19:32";
// "infinity" and "-infinity" give the clock's largest and smallest instants.
Result<std::chrono::system_clock::time_point> ParseTimestamptz(std::string_view text);

}  // namespace drovane::db
