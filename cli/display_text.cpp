/*
 * Turns job values into short text for people: tick counts into dates and durations, byte counts
 * into binary units, and Windows paths inside messages into host paths. The functions keep no
 * state.
 */
#include "cli/display_text.h"

#include <fmt/format.h>

#include "platform/win32/datetime.h"

namespace quarvel::cli {

std::string TicksText(std::int64_t ticks) {
  if (ticks <= 0) return "-";
  const std::optional<SYSTEMTIME> time = win32::SystemTimeFromTicks(ticks);
  if (!time) return "-";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", time->wYear, time->wMonth, time->wDay,
                     time->wHour, time->wMinute, time->wSecond);
}

// Divides by 1024 until the value drops below 1024: 1536 gives 1.5 KiB.
std::string BytesText(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // The limit of 3 keeps the index inside the four units, so larger values stay in TiB.
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

// Fractions of a second are dropped, and zero or negative ticks give "0s". 185 seconds give 185 /
// 60 = 3 and 185 % 60 = 5, so "3m05s".
std::string DurationText(std::int64_t ticks) {
  const std::int64_t seconds = ticks > 0 ? ticks / win32::kTicksPerSecond : 0;
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
  return fmt::format("{}h{:02}m", seconds / 3600, (seconds % 3600) / 60);
}

std::string HostPathsInText(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // A path must start the text or follow a space or quote, so a "z:\" inside a longer word is
    // left alone.
    const bool atPath = (text[i] == 'Z' || text[i] == 'z') && i + 2 < text.size() && text[i + 1] == ':' &&
                        text[i + 2] == '\\' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\'' || text[i - 1] == '"');
    if (!atPath) {
      out += text[i++];
      continue;
    }
    std::size_t end = text.find_first_of(" '\"", i);
    if (end == std::string::npos) end = text.size();
    // Skips the two characters "Z:" and keeps the backslash, which becomes the leading slash of
    // the host path.
    std::string path = text.substr(i + 2, end - i - 2);
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    out += path;
    i = end;
  }
  return out;
}

}  // namespace quarvel::cli
