// Texts the host commands show: dates of the job log (tick counts, local time), byte sizes and
// durations.
#pragma once

#include <cstdint>
#include <string>

namespace quarvel::cli {

// "2026-12-22 19:04:05"; "-" for 0 (not set) and for values outside the calendar.
std::string TicksText(std::int64_t ticks);
// "512 B", "1.5 KiB", "23.0 MiB", "1.2 GiB".
std::string BytesText(std::int64_t bytes);
// "42s", "3m05s", "1h02m".
std::string DurationText(std::int64_t ticks);

// `text` with each Windows path of the Z: form in it ("Z:\home\me\a.pst", up to the next space
// or quote) written as its host path, so that engine messages name the paths the user gave.
std::string HostPathsInText(const std::string& text);

}  // namespace quarvel::cli
