// The wall clock in the machine's local time zone, for human-facing time stamps.
#pragma once

#include <chrono>
#include <ctime>

namespace torvane::platform {

// Broken-down local time of t (thread-safe).
std::tm localTime(std::chrono::system_clock::time_point t);

}  // namespace torvane::platform
