// Texts the host commands show: Windows paths of engine messages as host paths, bars, sizes.
#include <gtest/gtest.h>

#include "cli/display_text.h"
#include "cli/progress_view.h"

namespace quarvel::cli {
namespace {

TEST(DisplayTextTest, WindowsPathsInMessagesBecomeHostPaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Z:\\tmp\\out\\a.pst", "/tmp/out/a.pst"},
      {"cannot add Z:\\a b", "cannot add /a b"},
      {"file 'Z:\\x\\y.pst' refused", "file '/x/y.pst' refused"},
      {"Z:\\", "/"},
      {"XZ:\\no", "XZ:\\no"},           // not at the start of a word
      {"C:\\kept.txt", "C:\\kept.txt"},  // other drives are not host paths
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(HostPathsInText(text), expected) << text;
}

TEST(DisplayTextTest, BarsAreClampedAndSized) {
  EXPECT_EQ(ProgressBar(0, 4), "[....]   0%");
  EXPECT_EQ(ProgressBar(50, 4), "[##..]  50%");
  EXPECT_EQ(ProgressBar(130, 4), "[####] 100%");  // a count below the items copied passes 100
  EXPECT_EQ(ProgressBar(-3, 4), "[....]   0%");
}

TEST(DisplayTextTest, SizesDurationsAndDates) {
  EXPECT_EQ(BytesText(512), "512 B");
  EXPECT_EQ(BytesText(1536), "1.5 KiB");
  EXPECT_EQ(BytesText(3 * 1024 * 1024), "3.0 MiB");
  EXPECT_EQ(DurationText(42 * 10'000'000LL), "42s");
  EXPECT_EQ(DurationText(185 * 10'000'000LL), "3m05s");
  EXPECT_EQ(TicksText(0), "-");
  // 2001-02-03 04:05:06
  EXPECT_EQ(TicksText(631167699060000000LL), "2001-02-03 04:05:06");
}

}  // namespace
}  // namespace quarvel::cli
