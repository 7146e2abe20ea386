#pragma once
// The computer's local date and time as text, "%Y-%m-%d %H:%M:%S" (2025-03-01 09:05:07).
#include <ctime>
#include <functional>
#include <string>

namespace tolmi::receipt {

// The given instant in the local time zone.
std::string format_local_time(std::time_t instant);
// Now, in the local time zone.
std::string local_time_now();

// Where a printing command takes its time stamp from; tests pass a fixed one.
using LocalTimeSource = std::function<std::string()>;

}  // namespace tolmi::receipt
