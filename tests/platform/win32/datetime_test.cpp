/*
 * Checks conversions between calendar fields, FILETIME values and tick counts, first against fixed
 * numbers and then against the running clock. A tick is 100 ns, the same unit as FILETIME, but
 * ticks count from 0001-01-01 in local time, while a FILETIME counts from 1601. The fixed-value
 * tests build dates with At() and compare them with Same(). Tests whose results depend on the zone
 * create a TimeZone first, because the zone is process-wide state.
 */
#include "platform/win32/datetime.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

namespace {

// Nothing is validated here, so impossible dates can be built too. wDayOfWeek stays 0 whatever the
// date is.
SYSTEMTIME At(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0, WORD ms = 0) {
  SYSTEMTIME t{};
  t.wYear = year;
  t.wMonth = month;
  t.wDay = day;
  t.wHour = hour;
  t.wMinute = minute;
  t.wSecond = second;
  t.wMilliseconds = ms;
  return t;
}

// Leaves out wDayOfWeek, which At() does not compute; tests that care about the weekday check it
// separately.
bool Same(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
         a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

// Sets TZ for one test and restores it afterwards.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // The old value is copied into a string because setenv may invalidate the pointer from getenv.
    // _had tells an unset TZ from an empty one.
    if (const char* old = std::getenv("TZ")) _old = old, _had = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (_had) {
      setenv("TZ", _old.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps its own parsed zone, so changing the variable back is not enough without
    // this call.
    tzset();
  }

 private:
  std::string _old;
  bool _had = false;
};

TEST(DateTime, FileTimeZeroIs1601) {
  const FILETIME zero{0, 0};
  SYSTEMTIME t{};
  ASSERT_TRUE(FileTimeToSystemTime(&zero, &t));
  EXPECT_TRUE(Same(t, At(1601, 1, 1)));
  EXPECT_EQ(t.wDayOfWeek, 1);  // a Monday
}

TEST(DateTime, KnownValues) {
  // A row gives one moment in three forms, where ticks = fileTime + kTicksAt1601: for 1970,
  // 116444736000000000 + 504911232000000000 = 621355968000000000. The 2038 row is one second past
  // the largest signed 32-bit time_t.
  const struct {
    SYSTEMTIME time;
    ULONGLONG fileTime;
    LONGLONG ticks;
    WORD dayOfWeek;
  } cases[] = {
      {At(1601, 1, 1), 0ULL, 504911232000000000LL, 1},
      {At(1970, 1, 1), 116444736000000000ULL, 621355968000000000LL, 4},
      {At(2000, 2, 29, 12, 0, 0), 125962992000000000ULL, 630874224000000000LL, 2},
      {At(2007, 3, 9, 14, 5, 7), 128179227070000000ULL, 633090459070000000LL, 5},
      {At(2017, 1, 1), 131277024000000000ULL, 636188256000000000LL, 0},
      {At(2038, 1, 19, 3, 14, 8), 137919572480000000ULL, 642830804480000000LL, 2},
      {At(2024, 12, 31, 23, 59, 59, 999), 133801631999990000ULL, 638712863999990000LL, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileTime);
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.time, &ft));
    EXPECT_EQ(win32::ToUInt64(ft), c.fileTime);
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_TRUE(Same(back, c.time));
    EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek);
    // Valid tick counts start at 0, so the fallback -1 cannot match an expected value.
    EXPECT_EQ(win32::TicksFromSystemTime(c.time).value_or(-1), c.ticks);
    const auto fromTicks = win32::SystemTimeFromTicks(c.ticks);
    ASSERT_TRUE(fromTicks.has_value());
    EXPECT_TRUE(Same(*fromTicks, c.time));
    EXPECT_EQ(fromTicks->wDayOfWeek, c.dayOfWeek);
    // These two calls only shift the epoch and apply no zone offset, so the fixed numbers hold in
    // whatever zone the test runs.
    EXPECT_EQ(win32::TicksFromLocalFileTime(ft), c.ticks);
    EXPECT_EQ(win32::ToUInt64(win32::LocalFileTimeFromTicks(c.ticks).value()), c.fileTime);
  }
}

TEST(DateTime, TickRange) {
  EXPECT_EQ(win32::TicksFromSystemTime(At(1, 1, 1)).value_or(-1), 0);
  EXPECT_EQ(win32::kTicksAt1601, 504911232000000000LL);
  // The last whole millisecond starts 9999 ticks before the maximum, as one millisecond is 10000
  // ticks.
  EXPECT_EQ(win32::TicksFromSystemTime(At(9999, 12, 31, 23, 59, 59, 999)).value_or(-1), win32::kMaxTicks - 9999);
  const auto first = win32::SystemTimeFromTicks(0);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(Same(*first, At(1, 1, 1)));
  EXPECT_EQ(first->wDayOfWeek, 1);
  EXPECT_FALSE(win32::SystemTimeFromTicks(-1).has_value());
  EXPECT_FALSE(win32::SystemTimeFromTicks(win32::kMaxTicks + 1).has_value());
  // One tick before 1601 would need a negative FILETIME, although it is a valid tick count.
  EXPECT_FALSE(win32::LocalFileTimeFromTicks(win32::kTicksAt1601 - 1).has_value());
}

TEST(DateTime, FieldsAreValidated) {
  FILETIME ft{};
  // 1900 is not a leap year, being divisible by 100 but not by 400; 2000 is, and KnownValues
  // accepts its 29 February.
  const SYSTEMTIME bad[] = {At(1600, 12, 31), At(2001, 2, 29), At(1900, 2, 29), At(2000, 13, 1), At(2000, 0, 1),
                            At(2000, 4, 31), At(2000, 1, 1, 24), At(2000, 1, 1, 0, 60), At(2000, 1, 1, 0, 0, 60),
                            At(2000, 1, 1, 0, 0, 0, 1000), At(30828, 1, 1)};
  for (const SYSTEMTIME& t : bad) {
    SCOPED_TRACE(std::to_string(t.wYear) + "-" + std::to_string(t.wMonth) + "-" + std::to_string(t.wDay));
    EXPECT_FALSE(SystemTimeToFileTime(&t, &ft));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_FALSE(win32::TicksFromSystemTime(At(0, 1, 1)).has_value());
  EXPECT_FALSE(win32::TicksFromSystemTime(At(10000, 1, 1)).has_value());
  // The second member is the high half, so this is 2^63, the first value with the top bit set.
  const FILETIME tooLarge{0, 0x80000000};
  SYSTEMTIME t{};
  EXPECT_FALSE(FileTimeToSystemTime(&tooLarge, &t));
}

TEST(DateTime, LocalConversionsFollowTheTimeZoneAtTheInstant) {
  // POSIX offsets are inverted: CET-1 means UTC+1. Summer time runs from the last Sunday in March
  // to the last Sunday in October.
  TimeZone paris("CET-1CEST,M3.5.0,M10.5.0/3");
  const struct {
    SYSTEMTIME utc;
    SYSTEMTIME local;
  } cases[] = {
      {At(2007, 1, 15, 12, 0, 0), At(2007, 1, 15, 13, 0, 0)},  // winter: UTC+1
      {At(2007, 7, 15, 12, 0, 0), At(2007, 7, 15, 14, 0, 0)},  // summer: UTC+2
      {At(2007, 12, 31, 23, 30, 0, 250), At(2008, 1, 1, 0, 30, 0, 250)},
  };
  for (const auto& c : cases) {
    FILETIME utc{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.utc, &utc));
    FILETIME local{};
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    SYSTEMTIME fields{};
    ASSERT_TRUE(FileTimeToSystemTime(&local, &fields));
    EXPECT_TRUE(Same(fields, c.local)) << fields.wHour;
    FILETIME back{};
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(win32::ToUInt64(back), win32::ToUInt64(utc));
    // Ticks are local.
    EXPECT_EQ(win32::TicksFromFileTime(utc).value_or(-1), win32::TicksFromSystemTime(c.local).value_or(-2));
    EXPECT_EQ(win32::ToUInt64(win32::FileTimeFromTicks(*win32::TicksFromSystemTime(c.local)).value()),
              win32::ToUInt64(utc));
  }
}

TEST(DateTime, NowAgreesAcrossTheCalls) {
  // With a zone one or two hours from UTC, mixing up local and UTC time would far exceed the
  // five-second tolerance.
  TimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  SYSTEMTIME local{};
  GetLocalTime(&local);
  const LONGLONG ticks = win32::TicksNow();
  const LONGLONG fromFields = win32::TicksFromSystemTime(local).value();
  EXPECT_LT(std::llabs(ticks - fromFields), 5 * win32::kTicksPerSecond);
  FILETIME utcNow{};
  GetSystemTimeAsFileTime(&utcNow);
  EXPECT_LT(std::llabs(win32::TicksFromFileTime(utcNow).value() - ticks), 5 * win32::kTicksPerSecond);
  SYSTEMTIME utcFields{};
  GetSystemTime(&utcFields);
  FILETIME fromUtcFields{};
  ASSERT_TRUE(SystemTimeToFileTime(&utcFields, &fromUtcFields));
  EXPECT_LT(std::llabs(static_cast<LONGLONG>(win32::ToUInt64(fromUtcFields)) - static_cast<LONGLONG>(win32::ToUInt64(utcNow))),
            5 * win32::kTicksPerSecond);
  // An 18-digit tick count for present-day dates (the profile name "QUARVEL_PROFILE_" + ticks).
  EXPECT_EQ(std::to_string(ticks).size(), 18u);
}

TEST(DateTime, TickCountsGoForward) {
  const ULONGLONG a = GetTickCount64();
  const DWORD between = GetTickCount();
  const ULONGLONG b = GetTickCount64();
  EXPECT_LE(a, b);
  // GetTickCount is GetTickCount64 cut to 32 bits (compared modulo 2^32).
  EXPECT_LE(static_cast<DWORD>(between - static_cast<DWORD>(a)), static_cast<DWORD>(b - a));
}

TEST(DateTime, CompareFileTimes) {
  // The low half comes first, so a is 2^32 + 5 and b is 2 * 2^32 + 4. The low halves are ordered
  // the other way round, so the high half has to decide.
  const FILETIME a{5, 1};
  const FILETIME b{4, 2};
  EXPECT_EQ(CompareFileTime(&a, &b), -1);
  EXPECT_EQ(CompareFileTime(&b, &a), 1);
  EXPECT_EQ(CompareFileTime(&a, &a), 0);
}

}  // namespace
