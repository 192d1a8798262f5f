// Memory of the harness under large pipelined requests: the requests it holds at once are
// bounded, and errors quote only a short prefix of what they refuse.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/ipc_session.h"
#include "support/json.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

// A line of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); -1 when absent.
std::int64_t status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

// Words of a fixed 300-word vocabulary in a pseudo-random order of the request's own, so that
// every request is new text that the store indexes in full (no request is a duplicate of
// another). Letters drawn one by one would make ~20,000 distinct trigrams, which the full-text
// index's hash table chains so badly that each request took ~8 s of CPU instead of ~3.
std::string text_of(std::size_t bytes, std::uint32_t seed) {
  static const std::vector<std::string> vocabulary = [] {
    std::vector<std::string> words;
    std::uint32_t x = 12345;
    for (int w = 0; w < 300; ++w) {
      x = x * 1664525u + 1013904223u;
      std::string word(2 + (x >> 24) % 8, ' ');
      for (char& c : word) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>('a' + (x >> 27) % 26);
      }
      words.push_back(std::move(word));
    }
    return words;
  }();
  std::string out;
  out.reserve(bytes + 16);
  std::uint32_t x = seed * 2654435761u + 1;
  while (out.size() < bytes) {
    x = x * 1664525u + 1013904223u;
    out += vocabulary[(x >> 8) % vocabulary.size()];
    out.push_back(' ');
  }
  out.resize(bytes);
  return out;
}

TEST(HarnessMemory, PipelinedLargeRequestsKeepABoundedPeak) {
  testing::TempDir home;
  testing::IpcSession ipc(home.path());
  constexpr int kRequests = 12;
  constexpr std::size_t kBytes = 10u << 20;
  std::vector<int> ids;
  for (int i = 0; i < kRequests; ++i) ids.push_back(ipc.send("save_text_snippet", {{"content", text_of(kBytes, i)}}));
  for (int id : ids) {
    Json r = ipc.reply(id);
    EXPECT_TRUE(r.contains("ok")) << r.dump().substr(0, 300);
  }
  const std::int64_t peak_kib = status_kib(ipc.pid(), "VmHWM");
  const std::int64_t kept_kib = status_kib(ipc.pid(), "VmRSS");
  RecordProperty("peak_kib", std::to_string(peak_kib));
  RecordProperty("kept_kib", std::to_string(kept_kib));
  std::cout << "harness peak " << peak_kib / 1024 << " MiB, kept " << kept_kib / 1024 << " MiB\n";
  ASSERT_GT(peak_kib, 0);
  // 120 MiB of requests: taken one at a time the peak is about 240 MiB; read all at once (no
  // budget) it is over 400 MiB.
  EXPECT_LT(peak_kib, 340 * 1024);
  EXPECT_EQ(ipc.finish(), 0);
}

}  // namespace
}  // namespace tessmark
