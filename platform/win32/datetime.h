// Local date and time, FILETIME, tick counts and their conversions.
//
//   FILETIME   100-ns units since 1 January 1601, 00:00 UTC (a "local FILETIME" counts the same
//              units in local time).
//   ticks      signed 64-bit 100-ns units since 1 January of the year 1, 00:00, local time: what
//              .NET's DateTime.Now.Ticks gives (the engine's time stamps and the host's dates).
//              1601-01-01 00:00 is 504911232000000000 ticks (win32::kTicksAt1601).
//
// Local time follows the host's time zone (TZ, /etc/localtime) with the daylight-saving rules in
// force at the instant converted. (FileTimeToLocalFileTime on Windows applies the current bias to
// every instant instead; this one gives the local time the instant really had.)
#pragma once

#include <optional>

#include "platform/win32/win32_types.h"

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1..12
  WORD wDayOfWeek;  // 0 = Sunday; ignored by SystemTimeToFileTime
  WORD wDay;        // 1..31
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

// Current local / UTC date and time (millisecond precision).
void GetLocalTime(LPSYSTEMTIME lpSystemTime);
void GetSystemTime(LPSYSTEMTIME lpSystemTime);
// Current time as a UTC FILETIME.
void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
// FALSE with ERROR_INVALID_PARAMETER for a FILETIME above 0x7FFFFFFFFFFFFFFF or null arguments.
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
// FALSE with ERROR_INVALID_PARAMETER for fields out of range (years 1601..30827).
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
// UTC FILETIME <-> local FILETIME (see the note above). FALSE with ERROR_INVALID_PARAMETER when
// the result would fall outside the FILETIME range.
BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime);
// -1, 0 or 1 as the first time is earlier than, equal to or later than the second.
LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2);
// Milliseconds since the host started (wraps after 49.7 days) / without wrapping.
DWORD GetTickCount();
ULONGLONG GetTickCount64();

namespace win32 {

inline constexpr LONGLONG kTicksPerMillisecond = 10'000;
inline constexpr LONGLONG kTicksPerSecond = 10'000'000;
inline constexpr LONGLONG kTicksPerDay = 864'000'000'000;
// Ticks of 1601-01-01 00:00 (the FILETIME epoch).
inline constexpr LONGLONG kTicksAt1601 = 504'911'232'000'000'000;
// Ticks of 9999-12-31 23:59:59.9999999, the largest (.NET DateTime.MaxValue).
inline constexpr LONGLONG kMaxTicks = 3'155'378'975'999'999'999;

// A FILETIME as one 64-bit number and back.
inline ULONGLONG ToUInt64(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}
inline FILETIME ToFileTime(ULONGLONG value) {
  return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFF), static_cast<DWORD>(value >> 32)};
}

// The current local time in ticks (DateTime.Now.Ticks).
LONGLONG TicksNow();

// Ticks of a date and time taken as they are (years 1..9999; wDayOfWeek ignored); nullopt for
// fields out of range. With GetLocalTime's result this is the local tick count.
std::optional<LONGLONG> TicksFromSystemTime(const SYSTEMTIME& time);
// The date and time of a tick count (0..kMaxTicks, with the day of the week); nullopt outside.
std::optional<SYSTEMTIME> SystemTimeFromTicks(LONGLONG ticks);

// Local FILETIME <-> ticks: the same instant on the two scales (ticks = FILETIME + kTicksAt1601).
// LocalFileTimeFromTicks needs ticks >= kTicksAt1601.
LONGLONG TicksFromLocalFileTime(const FILETIME& localFileTime);
std::optional<FILETIME> LocalFileTimeFromTicks(LONGLONG ticks);

// UTC FILETIME <-> local ticks (FileTimeToLocalFileTime / LocalFileTimeToFileTime with the
// offset). nullopt when the result is out of range.
std::optional<LONGLONG> TicksFromFileTime(const FILETIME& utcFileTime);
std::optional<FILETIME> FileTimeFromTicks(LONGLONG localTicks);

}  // namespace win32
