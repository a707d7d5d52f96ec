// Bad documents for `quarvel pst make`: the inputs of fuzz/corpus-json that once ended the
// command with an escaped exception (regress-*.json) must now end in PstMakeError, and any
// file made before the error is left a readable PST file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/pst_make.h"
#include "pst/messaging/pst_file.h"
#include "tests/support/temp_home.h"

namespace quarvel::test {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> RegressionInputs() {
  std::vector<fs::path> inputs;
  for (const auto& entry : fs::directory_iterator(QUARVEL_JSON_CORPUS)) {
    if (entry.path().filename().string().rfind("regress-", 0) == 0) inputs.push_back(entry.path());
  }
  return inputs;
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BadSourcesJsonTest, EveryRegressionInputEndsInAMakeError) {
  const std::vector<fs::path> inputs = RegressionInputs();
  ASSERT_FALSE(inputs.empty());
  for (const fs::path& input : inputs) {
    SCOPED_TRACE(input.filename().string());
    const fs::path made = Home() / (input.stem().string() + ".pst");
    try {
      cli::MakePstFromJson(ReadAll(input), input, made, {});
      ADD_FAILURE() << "made a file from a bad document";
    } catch (const cli::PstMakeError& error) {
      EXPECT_FALSE(std::string(error.what()).empty());
    }
    if (fs::exists(made)) {
      EXPECT_TRUE(pst::PstFile::Open(made).ok());
    }
  }
}

}  // namespace
}  // namespace quarvel::test
