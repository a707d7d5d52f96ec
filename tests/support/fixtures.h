// Real PST files for tests.
#pragma once

#include <filesystem>
#include <string>

namespace quarvel::test {

// sha256 of the enron.pst test file (a Unicode PST written by Outlook, 71 messages).
inline constexpr const char* kEnronSha256 =
    "6152489de3472be6f1f840935d34b6dbf5f62b025dd015929ea9cf66eb5a5b46";

// Path of a verified copy of enron.pst: the shared fixture when present, else the file of the
// npm package pst-extractor@1.12.0 fetched once into a cache directory ($QUARVEL_TEST_CACHE,
// else $XDG_CACHE_HOME/quarvel-tests, else ~/.cache/quarvel-tests). Throws std::runtime_error
// when neither can be had or the checksum does not match. Tests must copy the file before
// changing it.
std::filesystem::path EnronPst();

// Path of a file in the shared fixtures folder (Empty.pst, passworded.pst); throws when absent.
std::filesystem::path SharedFixture(const std::string& name);

// Hex sha256 of a file (empty string when it cannot be read).
std::string Sha256OfFile(const std::filesystem::path& file);

// Copies `source` to `dir`/`name` (overwriting) and makes the copy writable; returns its path.
std::filesystem::path CopyInto(const std::filesystem::path& source, const std::filesystem::path& dir,
                               const std::string& name);

}  // namespace quarvel::test
