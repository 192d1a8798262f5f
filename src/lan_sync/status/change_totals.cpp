// The sent and received change counts over sessions and launches ("lan-sync-counts.json").
#include <limits>

#include "lan_sync/lan_sync.h"
#include "lan_sync/wire/records.h"
#include "support/atomic_file.h"
#include "support/json.h"

namespace tessmark::lan_sync {

namespace {

// The name is joined to the data directory with a slash in both load and relocate, so a move keeps
// the same file name under the new directory.
constexpr const char* kCountsFile = "lan-sync-counts.json";
constexpr std::int64_t kWriteEveryMs = 2'000;

// Tests a against the room left above b, so the sum itself never wraps. A total that reaches the
// top stays there.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A missing key, a document that is not an object, or a negative, fractional or text value counts
// as 0.
std::uint64_t counter(const Json& document, const char* key) {
  const Json* v = document.is_object() && document.contains(key) ? &document[key] : nullptr;
  return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

}  // namespace

void lan_change_totals_load(LanChangeTotals& totals, const std::string& data_dir) {
  if (data_dir.empty()) return;
  // The path is set before the read, so a first launch with no file yet can still save later. With
  // an empty directory the path is left as it was.
  totals.path = data_dir + "/" + kCountsFile;
  std::string bytes;
  if (read_file(totals.path, bytes, 4096)) return;
  // A damaged file counts from 0 again rather than failing sync.
  auto read = json_parse(bytes);
  if (!read) return;
  totals.base_sent = counter(*read, "sentChanges");
  totals.base_received = counter(*read, "receivedChanges");
  // Marks the loaded values as already on disk, so the first observe does not rewrite an unchanged
  // file.
  totals.written_sent = totals.base_sent;
  totals.written_received = totals.base_received;
}

void lan_change_totals_relocate(LanChangeTotals& totals, const std::string& data_dir) {
  if (data_dir.empty()) return;
  totals.path = data_dir + "/" + kCountsFile;
  totals.written_sent = totals.written_received = std::numeric_limits<std::uint64_t>::max();  // write it there
}

void lan_change_totals_observe(LanChangeTotals& totals, const std::string& source, std::uint64_t sent,
                               std::uint64_t received, bool flush) {
  // A new source moves the old live counts into the base and clears them. Without the clearing,
  // the two checks below would add them a second time.
  if (source != totals.source) {
    totals.base_sent = saturating_add(totals.base_sent, totals.live_sent);
    totals.base_received = saturating_add(totals.base_received, totals.live_received);
    totals.live_sent = totals.live_received = 0;
    totals.source = source;
  }
  // A session counting from 0 again (a resumed one) keeps what it had counted.
  if (sent < totals.live_sent) totals.base_sent = saturating_add(totals.base_sent, totals.live_sent);
  // With 7 live and 2 reported, the base gains 7 and live becomes 2.
  if (received < totals.live_received) totals.base_received = saturating_add(totals.base_received, totals.live_received);
  totals.live_sent = sent;
  totals.live_received = received;
  if (totals.path.empty() || (totals.sent() == totals.written_sent && totals.received() == totals.written_received))
    return;
  const std::int64_t now = now_unix_ms();
  // A clock set back would make the difference negative and hold off writes, so now earlier than
  // written_ms also lets the write through.
  if (!flush && now - totals.written_ms < kWriteEveryMs && now >= totals.written_ms) return;
  const Json document{{"sentChanges", totals.sent()}, {"receivedChanges", totals.received()}};
  // Set before the write, so a failed write also waits out the interval unless flush is given.
  totals.written_ms = now;
  if (atomic_replace_file(totals.path, document.dump())) return;  // tried again on the next change
  totals.written_sent = totals.sent();
  totals.written_received = totals.received();
}

}  // namespace tessmark::lan_sync
