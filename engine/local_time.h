// Local time as the engine stamps it: tick counts (signed 64-bit count of 100-nanosecond units
// since 1 January of the year 1, local time) and their calendar parts.
#pragma once

#include <cstdint>
#include <string>

namespace QuarvelBackup {

// The current local time as a tick count.
std::int64_t LocalTicksNow();

struct LocalDateTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// The calendar parts of a tick count.
LocalDateTime DateTimeFromTicks(std::int64_t ticks);

// "yyyy/MM/dd HH:mm:ss".
std::string FormatTicks(std::int64_t ticks);

}  // namespace QuarvelBackup
