#include "engine/local_time.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace QuarvelBackup {
namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
// Seconds from 0001-01-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr std::int64_t kUnixEpochSeconds = 62'135'596'800;
constexpr std::int64_t kTicksPerDay = 86'400 * kTicksPerSecond;

}  // namespace

std::int64_t LocalTicksNow() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::int64_t ticksSinceUnix = duration_cast<nanoseconds>(now.time_since_epoch()).count() / 100;
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  return ticksSinceUnix + (kUnixEpochSeconds + local.tm_gmtoff) * kTicksPerSecond;
}

LocalDateTime DateTimeFromTicks(std::int64_t ticks) {
  // Days since 0001-01-01 to a civil date (H. Hinnant's algorithm, shifted to the Unix epoch).
  std::int64_t days = ticks / kTicksPerDay;
  std::int64_t rest = (ticks % kTicksPerDay) / kTicksPerSecond;
  std::int64_t z = days - kUnixEpochSeconds / 86'400 + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  LocalDateTime out;
  out.year = static_cast<int>(y);
  out.month = static_cast<int>(m);
  out.day = static_cast<int>(d);
  out.hour = static_cast<int>(rest / 3600);
  out.minute = static_cast<int>((rest / 60) % 60);
  out.second = static_cast<int>(rest % 60);
  return out;
}

std::string FormatTicks(std::int64_t ticks) {
  const LocalDateTime t = DateTimeFromTicks(ticks);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

}  // namespace QuarvelBackup
