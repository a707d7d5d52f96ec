/*
 * Reads the system clocks and converts between UTC and local FILETIMEs, calendar fields and 100-ns
 * ticks. Fields and ticks meet at a day count: DaysFromCivil and CivilFromDays do the calendar,
 * while TicksOfFields and FieldsOfTicks add or split off the time of day. Zone offsets come from
 * the C library through OffsetAtUtc and OffsetAtLocal, and Shift applies them in either direction.
 * The Win32-style conversions report bad input with FALSE and the last error; the win32 ones that
 * can fail return nullopt.
 */
#include "platform/win32/datetime.h"

#include <time.h>

#include <cstdint>

namespace {

using win32::kTicksAt1601;
using win32::kTicksPerDay;
using win32::kTicksPerSecond;

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar (H. Hinnant's algorithm).
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the year's end.
  y -= m <= 2;
  const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, 1 March being 0. (153 * n + 2) / 5 is the number of days before
  // month n: 0 for March, 31 for April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01.
  // For 1970-01-01: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<LONGLONG>(doe) - 719468;
}

// Inverse of DaysFromCivil, with the same March-based year; the two must keep the same constants.
void CivilFromDays(LONGLONG z, LONGLONG& y, unsigned& m, unsigned& d) {
  z += 719468;
  const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters only on the final day of
  // an era: doe 146096 gives 145999 / 365 = 399, where without it the result would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<LONGLONG>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year they were taken from.
  y += m <= 2;
}

bool IsLeap(LONGLONG y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(LONGLONG y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12, since it indexes the table unchecked.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 0001-01-01 to 1970-01-01.
constexpr LONGLONG kDaysTo1970 = 719162;

// C++ division truncates towards zero; this rounds down, so FloorDiv(-1, 7) is -1 and not 0.
LONGLONG FloorDiv(LONGLONG a, LONGLONG b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Ticks (any 100-ns scale counted from 0001-01-01) of valid fields; no range check of the year.
LONGLONG TicksOfFields(const SYSTEMTIME& t) {
  const LONGLONG days = DaysFromCivil(t.wYear, t.wMonth, t.wDay) + kDaysTo1970;
  return days * kTicksPerDay +
         ((static_cast<LONGLONG>(t.wHour) * 60 + t.wMinute) * 60 + t.wSecond) * kTicksPerSecond +
         static_cast<LONGLONG>(t.wMilliseconds) * win32::kTicksPerMillisecond;
}

bool FieldsValid(const SYSTEMTIME& t, LONGLONG minYear, LONGLONG maxYear) {
  // The month is tested before DaysInMonth uses it as an index, so the order of these conditions
  // matters.
  return t.wYear >= minYear && t.wYear <= maxYear && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
         t.wDay <= DaysInMonth(t.wYear, t.wMonth) && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 &&
         t.wMilliseconds < 1000;
}

SYSTEMTIME FieldsOfTicks(LONGLONG ticks) {
  const LONGLONG days = FloorDiv(ticks, kTicksPerDay);
  LONGLONG rest = ticks - days * kTicksPerDay;
  LONGLONG y = 0;
  unsigned m = 0;
  unsigned d = 0;
  CivilFromDays(days - kDaysTo1970, y, m, d);
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(y);
  t.wMonth = static_cast<WORD>(m);
  t.wDay = static_cast<WORD>(d);
  // Day 0 gives 1 (Monday) and day 6 gives 0 (Sunday), matching wDayOfWeek.
  t.wDayOfWeek = static_cast<WORD>((days % 7 + 1) % 7);  // 0001-01-01 was a Monday
  t.wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
  rest %= 3600 * kTicksPerSecond;
  t.wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond));
  rest %= 60 * kTicksPerSecond;
  t.wSecond = static_cast<WORD>(rest / kTicksPerSecond);
  rest %= kTicksPerSecond;
  // Ticks below a millisecond are dropped, so a trip through SYSTEMTIME can lose up to 9999 ticks.
  t.wMilliseconds = static_cast<WORD>(rest / win32::kTicksPerMillisecond);
  return t;
}

// 134774 days of 86400 seconds.
constexpr LONGLONG kSecondsFrom1601To1970 = 11644473600LL;
constexpr ULONGLONG kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;

// Current UTC time as 100-ns units since 1601.
LONGLONG NowFileTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<LONGLONG>(ts.tv_sec) + kSecondsFrom1601To1970) * kTicksPerSecond + ts.tv_nsec / 100;
}

// The local offset from UTC, in seconds, at a UTC instant (100-ns units since 1601).
LONGLONG OffsetAtUtc(LONGLONG utcFileTime) {
  const time_t seconds = static_cast<time_t>(FloorDiv(utcFileTime, kTicksPerSecond) - kSecondsFrom1601To1970);
  tm local{};
  // Without an offset from the C library, local time is taken as UTC.
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

// The local offset from UTC, in seconds, for a local time (100-ns units since 1601).
LONGLONG OffsetAtLocal(LONGLONG localFileTime) {
  // Reads the local clock as if it were UTC; subtracting the true UTC seconds leaves the offset.
  // At UTC+1, local 1970-01-01 01:00 gives 3600 here and 0 from mktime, so 3600.
  const LONGLONG localSeconds = FloorDiv(localFileTime, kTicksPerSecond) - kSecondsFrom1601To1970;
  const SYSTEMTIME f = FieldsOfTicks(localFileTime + kTicksAt1601);
  tm fields{};
  fields.tm_year = f.wYear - 1900;
  fields.tm_mon = f.wMonth - 1;
  fields.tm_mday = f.wDay;
  fields.tm_hour = f.wHour;
  fields.tm_min = f.wMinute;
  fields.tm_sec = f.wSecond;
  // Lets mktime decide whether daylight saving applies; 0 would declare standard time even in
  // summer.
  fields.tm_isdst = -1;
  const time_t utcSeconds = mktime(&fields);
  // -1 is mktime's failure result but also the genuine second before 1970 UTC; either way the
  // offset is looked up as if the local time were UTC.
  if (utcSeconds == static_cast<time_t>(-1)) return OffsetAtUtc(localFileTime);
  return localSeconds - static_cast<LONGLONG>(utcSeconds);
}

void Fill(LPSYSTEMTIME out, bool local) {
  timespec ts{};
  // One clock reading supplies both the fields and the milliseconds, so they belong to the same
  // instant.
  clock_gettime(CLOCK_REALTIME, &ts);
  tm fields{};
  if (local) {
    localtime_r(&ts.tv_sec, &fields);
  } else {
    gmtime_r(&ts.tv_sec, &fields);
  }
  out->wYear = static_cast<WORD>(fields.tm_year + 1900);
  out->wMonth = static_cast<WORD>(fields.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(fields.tm_wday);
  out->wDay = static_cast<WORD>(fields.tm_mday);
  out->wHour = static_cast<WORD>(fields.tm_hour);
  out->wMinute = static_cast<WORD>(fields.tm_min);
  out->wSecond = static_cast<WORD>(fields.tm_sec);
  out->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
}

LONGLONG MonotonicMilliseconds() {
  timespec ts{};
  // Unlike CLOCK_REALTIME, this clock does not jump when the date is set, and it includes time
  // spent suspended.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<LONGLONG>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  if (lpSystemTime != nullptr) Fill(lpSystemTime, true);
}

void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  if (lpSystemTime != nullptr) Fill(lpSystemTime, false);
}

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  if (lpSystemTimeAsFileTime != nullptr)
    *lpSystemTimeAsFileTime = win32::ToFileTime(static_cast<ULONGLONG>(NowFileTime()));
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
  // Null is tested before the FILETIME is read. A value above kMaxFileTime would turn negative
  // when cast to LONGLONG.
  if (lpFileTime == nullptr || lpSystemTime == nullptr || win32::ToUInt64(*lpFileTime) > kMaxFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpSystemTime = FieldsOfTicks(static_cast<LONGLONG>(win32::ToUInt64(*lpFileTime)) + kTicksAt1601);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
  if (lpSystemTime == nullptr || lpFileTime == nullptr || !FieldsValid(*lpSystemTime, 1601, 30827)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpFileTime = win32::ToFileTime(static_cast<ULONGLONG>(TicksOfFields(*lpSystemTime) - kTicksAt1601));
  return TRUE;
}

namespace {

BOOL Shift(const FILETIME* in, LPFILETIME out, bool toLocal) {
  if (in == nullptr || out == nullptr || win32::ToUInt64(*in) > kMaxFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The input is copied before the output is written, so both pointers may name the same FILETIME.
  const auto value = static_cast<LONGLONG>(win32::ToUInt64(*in));
  // The offset is local minus UTC, hence the minus sign on the way back, where it must be looked
  // up by local time.
  const LONGLONG offset = (toLocal ? OffsetAtUtc(value) : -OffsetAtLocal(value)) * kTicksPerSecond;
  // Tests the range before adding, so the sum can neither go below 0 nor overflow: value 0 with an
  // offset of -5 hours is refused.
  if ((offset < 0 && value < -offset) || (offset > 0 && value > static_cast<LONGLONG>(kMaxFileTime) - offset)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *out = win32::ToFileTime(static_cast<ULONGLONG>(value + offset));
  return TRUE;
}

}  // namespace

BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
  return Shift(lpFileTime, lpLocalFileTime, true);
}

BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime) {
  return Shift(lpLocalFileTime, lpFileTime, false);
}

LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) {
  // Both pointers must be valid. The halves are joined first so that the high one decides.
  const ULONGLONG a = win32::ToUInt64(*lpFileTime1);
  const ULONGLONG b = win32::ToUInt64(*lpFileTime2);
  return a < b ? -1 : a > b ? 1 : 0;
}

// Unsigned 32-bit differences stay right across one wrap: 5 - 0xFFFFFFFB is 10.
DWORD GetTickCount() { return static_cast<DWORD>(MonotonicMilliseconds() & 0xFFFFFFFF); }

ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(MonotonicMilliseconds()); }

namespace win32 {

LONGLONG TicksNow() {
  const LONGLONG utc = NowFileTime();
  return utc + OffsetAtUtc(utc) * kTicksPerSecond + kTicksAt1601;
}

std::optional<LONGLONG> TicksFromSystemTime(const SYSTEMTIME& time) {
  if (!FieldsValid(time, 1, 9999)) return std::nullopt;
  return TicksOfFields(time);
}

std::optional<SYSTEMTIME> SystemTimeFromTicks(LONGLONG ticks) {
  // Outside this range the year would leave 1..9999.
  if (ticks < 0 || ticks > kMaxTicks) return std::nullopt;
  return FieldsOfTicks(ticks);
}

LONGLONG TicksFromLocalFileTime(const FILETIME& localFileTime) {
  return static_cast<LONGLONG>(ToUInt64(localFileTime) & kMaxFileTime) + kTicksAt1601;
}

std::optional<FILETIME> LocalFileTimeFromTicks(LONGLONG ticks) {
  // An earlier time would give a negative difference, which the unsigned cast would turn into a
  // huge FILETIME.
  if (ticks < kTicksAt1601) return std::nullopt;
  return ToFileTime(static_cast<ULONGLONG>(ticks - kTicksAt1601));
}

std::optional<LONGLONG> TicksFromFileTime(const FILETIME& utcFileTime) {
  FILETIME local{};
  if (!FileTimeToLocalFileTime(&utcFileTime, &local)) return std::nullopt;
  const auto value = static_cast<LONGLONG>(ToUInt64(local));
  // Compares against the lowered limit, so the addition below cannot pass kMaxTicks. This refusal,
  // unlike the one above, sets no last error.
  if (value > kMaxTicks - kTicksAt1601) return std::nullopt;
  return value + kTicksAt1601;
}

std::optional<FILETIME> FileTimeFromTicks(LONGLONG localTicks) {
  auto local = LocalFileTimeFromTicks(localTicks);
  if (!local) return std::nullopt;
  FILETIME utc{};
  // Can fail even for ticks accepted above: kTicksAt1601 at an offset of +1 hour would fall before
  // 1601 in UTC.
  if (!LocalFileTimeToFileTime(&*local, &utc)) return std::nullopt;
  return utc;
}

}  // namespace win32
