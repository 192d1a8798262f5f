// Replays the kept fuzz inputs (crashes found once, and seeds) through the fuzz entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "lan_sync/fuzz/wire_fuzz_entry.h"
#include "lan_sync/wire/messages.h"
#include "samples.h"
#include "testing/temp_dir.h"

namespace tessmark::lan_sync {
namespace {

TEST(FuzzRegressions, KeptInputsRunClean) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tessmark::testing::source_dir() + "/tests/lan_sync/fuzz_regressions")) {
    // Subfolders and the README are not inputs.
    if (!entry.is_regular_file() || entry.path().filename() == "README") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    // There is no result to check: a broken rule traps inside the call and ends the test program.
    lan_wire_fuzz_one(bytes.data(), bytes.size());
    ++count;
  }
  // Without this, an emptied folder would pass with nothing replayed.
  EXPECT_GT(count, 0u);
}

TEST(FuzzRegressions, EveryRoadAcceptsTheSampleMessages) {
  for (const Request& r : testing::every_request_kind()) {
    std::string json = *request_json(r);
    // A refused sample would skip the round-trip check below silently.
    ASSERT_TRUE(request_deserialize(json)) << json;
    // The same JSON takes road 0, the request reader with its round trip, and road 4, where the
    // record readers meet a value made for another type.
    for (std::uint8_t mode : {0, 4}) {
      std::vector<std::uint8_t> input{mode};
      input.insert(input.end(), json.begin(), json.end());
      lan_wire_fuzz_one(input.data(), input.size());
    }
  }
  std::string response = *response_json(testing::full_response());
  ASSERT_TRUE(response_deserialize(response)) << response;
  // The braces make a vector of one byte with value 1, the response road, and not a vector of
  // length 1 holding zero.
  std::vector<std::uint8_t> input{1};
  input.insert(input.end(), response.begin(), response.end());
  lan_wire_fuzz_one(input.data(), input.size());
}

}  // namespace
}  // namespace tessmark::lan_sync
