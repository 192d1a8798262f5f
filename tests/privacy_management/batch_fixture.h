// Shared by the batch and overview tests: a harness in a fixed time zone (local days are
// those of UTC+8, no daylight saving), waiting for a batch job to end, and the private records
// as the store holds them.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "testing/ipc_replies.h"
#include "testing/temp_dir.h"

namespace tessmark::privacy_test {

using testing::IpcSession;
using testing::SeedStore;
using testing::err_text;
using testing::ok;
using testing::TempDir;

inline const std::vector<std::string> kZone = {"TZ=Asia/Shanghai"};
// Local midnights of 2024-03-10, -11 and -12 in that zone.
inline constexpr std::int64_t kDay0 = 1710000000000, kDay1 = 1710086400000, kDay2 = 1710172800000;

inline bool final_phase(const Json& status) {
  const std::string phase = status.value("phase", "");
  return phase == "completed" || phase == "cancelled" || phase == "failed";
}

// Polls the status until `done` holds; the deadline is generous for a loaded machine.
template <class Done>
Json wait_status(testing::IpcSession& ipc, Done&& done, std::chrono::seconds deadline = std::chrono::seconds(600)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    Json status = testing::ok(ipc.call("privacy_management_batch_status"));
    if (done(status) || std::chrono::steady_clock::now() > until) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

inline Json wait_final(testing::IpcSession& ipc) {
  return wait_status(ipc, [](const Json& s) { return !s.is_null() && final_phase(s); });
}

// Ids ("kind:id") of live records carrying system:private.
inline std::set<std::string> private_ids(testing::SeedStore& store) {
  std::string all = store.value(
      "SELECT COALESCE(group_concat(x, ' '), '') FROM (SELECT 'ocr:' || r.id x FROM ocr_records r JOIN ocr_record_tags "
      "rt ON rt.record_pk=r.record_pk JOIN tags t ON t.tag_pk=rt.tag_pk WHERE t.id='system:private' UNION ALL "
      "SELECT 'paste:' || r.id FROM paste_items r JOIN paste_item_tags rt ON rt.item_pk=r.item_pk JOIN tags t ON "
      "t.tag_pk=rt.tag_pk WHERE t.id='system:private')");
  std::set<std::string> out;
  std::istringstream words(all);
  for (std::string w; words >> w;) out.insert(w);
  return out;
}

inline std::string filter_error(const std::string& command) {
  return "invalid args `filter` for command `" + command + "`: ";
}

}  // namespace tessmark::privacy_test
