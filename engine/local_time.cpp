/*
 * Converts tick counts to calendar parts and fixed-width text through the platform's date
 * functions, dropping fractions of a second.
 */
#include "engine/local_time.h"

#include <fmt/format.h>

#include "platform/win32/datetime.h"

namespace QuarvelBackup {

std::int64_t LocalTicksNow() { return win32::TicksNow(); }

LocalDateTime DateTimeFromTicks(std::int64_t ticks) {
  LocalDateTime out;
  // When the conversion yields nothing, the defaults stay, so FormatTicks gives "0001/01/01
  // 00:00:00".
  if (const auto time = win32::SystemTimeFromTicks(ticks)) {
    out.year = time->wYear;
    out.month = time->wMonth;
    out.day = time->wDay;
    out.hour = time->wHour;
    out.minute = time->wMinute;
    out.second = time->wSecond;
  }
  return out;
}

std::string FormatTicks(std::int64_t ticks) {
  const LocalDateTime t = DateTimeFromTicks(ticks);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

}  // namespace QuarvelBackup
