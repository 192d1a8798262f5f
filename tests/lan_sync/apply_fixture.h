// Two devices in one process for the apply tests: each a real record store with the
// session's ledger (sync key -> local id and baseline), an export that builds the delta a
// sender would send from the stored record, and small generated images.
#pragma once
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "image_codec/image_codec.h"
#include "lan_sync/data/apply.h"
#include "platform/file_facts.h"
#include "records/lan_capture.h"
#include "records/record_sync.h"
#include "records/records.h"
#include "storage/assets.h"
#include "storage/record_facets.h"
#include "storage/local_edits.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/atomic_file.h"
#include "support/text.h"
#include "support/hash.h"
#include "testing/temp_dir.h"

namespace tessmark::lan_sync::apply_testing {

// A PNG of w x h whose pixels follow `seed`.
inline std::string png_image(int w, int h, int seed) {
  cv::Mat m(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x * 7 + seed), uchar(y * 3 + seed * 5), uchar(seed));
  return *image_codec::encode_png(m);
}

inline SyncImage sync_image(const std::string& bytes) { return SyncImage{sha256_hex(bytes), base64_encode(bytes)}; }

struct Entry {
  std::string local_id;
  std::optional<RecordSnapshot> baseline;
};

struct Device {
  std::string peer_id;
  testing::TempDir tmp;
  std::string data_dir;
  std::shared_ptr<storage::StorageState> store;
  std::map<std::string, Entry> ocr;  // the OCR ledger
  PasteLedger paste;
  int conflicts = 0;

  explicit Device(std::string peer) : peer_id(std::move(peer)), data_dir(tmp.path() + "/data") {
    auto s = storage::open_record_store(data_dir);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    store = *s;
  }

  ApplyContext context_from(const Device& sender) const {
    ApplyContext c;
    c.remote_wins_ties = remote_wins_conflicts(peer_id, sender.peer_id);
    c.local_peer_id = peer_id;
    return c;
  }

  std::optional<records::SyncRecordRow> row(storage::RecordKind kind, const std::string& id) {
    // On the write connection, as the session reads: the group keys live there.
    auto r = records::record_write_transaction(*store, [&](storage::Connection& conn) {
      return records::sync_record_row_read(conn, kind, id);
    });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r ? *r : std::nullopt;
  }
  std::optional<RecordSnapshot> snapshot(storage::RecordKind kind, const std::string& id) {
    auto r = row(kind, id);
    if (!r) return std::nullopt;
    return sync_snapshot_of(*r, peer_id);
  }

  std::string file_bytes(const std::string& managed) {
    std::string out;
    EXPECT_FALSE(read_file(data_dir + "/" + managed, out));
    return out;
  }

  // The change this device sends for an OCR record it holds under `key`: only what differs
  // from the baseline. The baseline is kept until the exchange ends (the caller settles it).
  std::optional<SyncChange> export_ocr(const std::string& key) {
    if (!ocr.count(key)) return std::nullopt;
    Entry& e = ocr.at(key);
    auto r = row(storage::RecordKind::kOcr, e.local_id);
    if (!r) return std::nullopt;
    RecordSnapshot current = sync_snapshot_of(*r, peer_id);
    ExportPayloads payloads;
    payloads.image = [&]() -> std::optional<SyncImage> {
      if (!r->asset_managed_path) return std::nullopt;
      return sync_image(file_bytes(*r->asset_managed_path));
    };
    payloads.annotation = [&]() -> std::optional<SyncAnnotation> {
      if (!r->annotation) return std::nullopt;
      auto rendered = records::record_read(*store, [&](storage::Connection& conn) {
        return conn.query_value<std::string>("SELECT managed_path FROM asset_files WHERE asset_file_pk = ?1",
                                             r->annotation->rendered_asset_file_pk);
      });
      if (!rendered) return std::nullopt;
      const auto& a = *r->annotation;
      return SyncAnnotation{a.document,
                            sync_image(file_bytes(*rendered)),
                            std::uint32_t(a.source_width),
                            std::uint32_t(a.source_height),
                            std::uint32_t(a.output_width),
                            std::uint32_t(a.output_height)};
    };
    auto change = sync_change_delta(key, e.baseline, current, payloads);
    pending_[key] = current;
    return change;
  }
  // The exchange ended: what was sent becomes the baseline (unless an apply moved it).
  void settle_sent() {
    for (auto& [key, sent] : pending_)
      if (!moved_.count(key)) ocr.at(key).baseline = sent;
    pending_.clear();
    moved_.clear();
  }

  storage::StorageResult<OcrApplyOutcome> apply_ocr(const SyncChange& change, const ApplyContext& context) {
    auto found = ocr.find(change.key);
    std::string local_id = found != ocr.end() ? found->second.local_id : "lan-" + sha256_hex(change.key);
    std::optional<RecordSnapshot> baseline = found != ocr.end() ? found->second.baseline : std::nullopt;
    std::vector<std::string> created;
    auto out = lan_apply_ocr_record_change(*store, local_id, baseline, change, created, context);
    if (!out) {
      lan_remove_created_files(created);
      return out;
    }
    conflicts += out->conflicts;
    if (out->applied) {
      ocr[change.key] = Entry{local_id, out->new_baseline};
      moved_.insert(change.key);
    }
    return out;
  }

  ApplyContext own() const {
    ApplyContext c;
    c.local_peer_id = peer_id;
    return c;
  }

  std::int64_t count(const std::string& sql) {
    auto r = records::record_read(*store, [&](storage::Connection& conn) { return conn.query_value<std::int64_t>(sql); });
    EXPECT_TRUE(r.has_value());
    return r ? *r : -1;
  }

 private:
  std::map<std::string, RecordSnapshot> pending_;
  std::set<std::string> moved_;
};

// A created OCR change as a peer introduces a record.
inline SyncChange created_ocr(const std::string& key, const std::string& image_bytes, const std::string& text) {
  SyncChange c;
  c.key = key;
  c.record_kind = SyncRecordKind::kOcr;
  c.created = true;
  c.timestamp = 1'700'000'000'000;
  c.image = sync_image(image_bytes);
  c.content = SyncContent{1'700'000'000'000, text, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          {SyncVersion{"v1", text, std::nullopt, std::nullopt, 1'700'000'000'000, std::nullopt,
                                       std::nullopt}}};
  return c;
}

inline void exchange(Device& a, Device& b, const std::string& key) {
  auto from_a = a.export_ocr(key);
  auto from_b = b.export_ocr(key);
  if (from_a) {
    auto r = b.apply_ocr(*from_a, b.context_from(a));
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  if (from_b) {
    auto r = a.apply_ocr(*from_b, a.context_from(b));
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  a.settle_sent();
  b.settle_sent();
}

// The user's own edit on this device, as its commands make it (a part edited here is kept).
inline void edit_here(Device& d, const std::function<storage::StorageResult<void>(storage::Connection&)>& body) {
  storage::LanMarkIntentScope user(true);
  auto done = records::record_write_transaction(*d.store, [&](storage::Connection& conn) { return body(conn); });
  ASSERT_TRUE(done.has_value()) << done.error().display();
}

inline void write_note_here(Device& d, const std::string& id, const std::string& note,
                            storage::RecordKind kind = storage::RecordKind::kPaste) {
  edit_here(d, [&](storage::Connection& conn) -> storage::StorageResult<void> {
    auto current = storage::record_note_read(conn, kind, id);
    if (!current) return std::unexpected(current.error());
    auto written = storage::record_note_write(conn, kind, id, current->row_version, note);
    if (!written) return std::unexpected(written.error());
    return {};
  });
}

// The record's own tags become `names` (made when missing), as the tag editor sets them.
inline storage::StorageResult<void> tag_here(storage::Connection& conn, storage::RecordKind kind, const std::string& id,
                                             const std::vector<std::string>& names) {
  std::vector<std::string> ids;
  for (const auto& name : names) {
    auto normal = storage::normalize_tag_name(name);
    if (!normal) return std::unexpected(normal.error());
    ids.push_back("tag-" + normal->second);
    auto made = conn.execute("INSERT INTO tags (id, name, name_key) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
                             ids.back(), normal->first, normal->second);
    if (!made) return std::unexpected(made.error());
  }
  auto set = storage::record_tags_set(conn, kind, id, ids);
  if (!set) return std::unexpected(set.error());
  return {};
}

inline SyncChange with_tags(SyncChange c, std::vector<std::string> tags) {
  if (!c.organization) c.organization = SyncOrganization{};
  c.organization->tags = std::move(tags);
  return c;
}

// Edits are kept only from `since_ms` on, as in a store a version without them opened first.
inline void edits_kept_since(Device& d, std::int64_t since_ms) {
  ASSERT_TRUE(records::record_write_transaction(*d.store, [&](storage::Connection& conn) -> storage::StorageResult<void> {
                auto r = conn.execute("UPDATE record_local_edits SET edited_at_ms = ?1 WHERE kind = ''", since_ms);
                if (!r) return std::unexpected(r.error());
                return {};
              }).has_value());
}

inline std::string note_here(Device& d, const std::string& id, storage::RecordKind kind = storage::RecordKind::kPaste) {
  auto n = records::record_write_transaction(
      *d.store, [&](storage::Connection& conn) { return records::record_note_content_read(conn, kind, id); });
  return n && *n ? **n : std::string();
}

inline std::vector<std::string> kept_notes(Device& d, const std::string& id,
                                           storage::RecordKind kind = storage::RecordKind::kPaste) {
  std::vector<std::string> out;
  auto kept = records::record_write_transaction(
      *d.store, [&](storage::Connection& conn) { return records::record_note_kept_versions(conn, kind, id); });
  for (const auto& k : kept.value_or(std::vector<records::KeptNote>{})) out.push_back(k.content);
  return out;
}

inline SyncChange with_note(SyncChange c, const std::string& note) {
  c.organization = SyncOrganization{};
  c.organization->note = note;
  return c;
}

// Whether the capture tables hold `id` as changed here (the next collection looks at it).
inline bool marked_changed(Device& d, storage::RecordKind kind, const std::string& id) {
  auto marked = records::record_write_transaction(
      *d.store, [&](storage::Connection& conn) { return records::lan_change_rows(conn, kind); });
  return marked && std::any_of(marked->begin(), marked->end(), [&](const auto& r) { return r.id == id; });
}

// A note written here ("noted here") meets the group's state after a restart, by road `road`,
// with the delivered mark `mark`: whether it stays over `group_note`.
template <class Road>
struct NoteMetAwayCase {
  const char* name;
  Road road;
  std::optional<std::int64_t> mark;
  const char* group_note;
  bool stays;
};

// The store after such a meeting and what the apply answered: the note that stays, the group's
// kept as a version and as the new baseline's, the record looked at again so its note goes out.
template <class Road>
void expect_note_met_away(Device& d, storage::RecordKind kind, const std::string& id, const NoteMetAwayCase<Road>& c,
                          const std::optional<std::string>& lost_note, const RecordSnapshot& next_baseline,
                          const UnsentParts& unsent) {
  const bool same = std::string(c.group_note) == "noted here";
  EXPECT_EQ(note_here(d, id, kind), c.stays || same ? "noted here" : c.group_note);
  EXPECT_EQ(lost_note.has_value(), c.stays);
  if (c.stays) {
    EXPECT_EQ(lost_note.value_or("?"), c.group_note);
    EXPECT_EQ(next_baseline.note, c.group_note);
    EXPECT_TRUE(unsent.note);
    EXPECT_TRUE(marked_changed(d, kind, id));
  }
  EXPECT_EQ(kept_notes(d, id, kind),
            c.stays && *c.group_note ? std::vector<std::string>{c.group_note} : std::vector<std::string>{});
}

}  // namespace tessmark::lan_sync::apply_testing
