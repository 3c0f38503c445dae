// Text helpers of the migrate command: values filled into a message template
// and durations in the compact notation its messages use.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

namespace drovane::db {

// Compact duration notation: 0s, 812ns, 812.345µs, 350ms, 1.5s, 1m2.5s, 2h0m0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// Fills the values into format in order: each %v, %s or %d takes the next
// value, "%%" is a percent sign.
std::string FormatText(std::string_view format, std::initializer_list<std::string> values);

}  // namespace drovane::db
