// The sending and the receiving side together: two real stores in one process, changes built
// by the exporters from the stored records against their baselines and applied by the
// appliers into the other store, both ways, until both stores hold the same records.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "lan_sync/data/apply.h"
#include "lan_sync/data/export.h"
#include "lan_sync/files/file_staging.h"
#include "lan_sync/data/selection.h"
#include "platform/file_facts.h"
#include "support/atomic_file.h"
#include "records/record_maintenance.h"
#include "records/record_sync.h"
#include "sync_store_fixture.h"

namespace tessmark::lan_sync {
namespace {

using storage::Connection;
using storage::RecordKind;
using storage::StorageResult;
using testing::all_on;
using testing::png_bytes;
using testing::q;
using testing::SyncStore;

RecordKind store_kind(SyncRecordKind k) {
  if (k == SyncRecordKind::kOcr) return RecordKind::kOcr;
  if (k == SyncRecordKind::kPathFile) return RecordKind::kPathRef;
  return RecordKind::kPaste;
}

// One device: its store, the exporter's baselines and the appliers' ledgers, all by sync key.
struct Peer {
  std::string peer_id;
  SyncStore db;
  std::map<std::string, std::string> ocr_ids;  // key -> local id
  std::map<std::string, std::optional<RecordSnapshot>> ocr_applied;
  std::map<std::string, OcrSyncSnapshot> ocr_sent;
  PasteLedger paste;
  std::map<std::string, PasteSyncSnapshot> paste_sent;
  PathLedger paths;
  std::map<std::string, PathSyncSnapshot> path_sent;
  LanSendSpool spool;
  std::unique_ptr<ReceiveRegistry> receive;
  // The file bytes in flight by digest: what the transfer carries beside the changes.
  std::map<std::string, std::string>* wire = nullptr;
  int conflicts = 0;

  // The session's temporary tables live on the write connection for the whole exchange.
  explicit Peer(std::string id) : peer_id(std::move(id)) {
    EXPECT_TRUE(db.write([](Connection& conn) { return records::create_lan_session_tables(conn); }).has_value());
    std::filesystem::create_directories(db.tmp() + "/spool");
    spool.spool_dir = [this]() -> LanResult<std::string> { return db.tmp() + "/spool"; };
    receive = store_receive_registry(db.store());
  }

  std::string key_of(const std::string& local_id) const { return peer_id + ":" + local_id; }

  ApplyContext context_from(const Peer& sender) const {
    ApplyContext c;
    c.remote_wins_ties = remote_wins_conflicts(peer_id, sender.peer_id);
    c.local_peer_id = peer_id;
    return c;
  }

  // The record as the appliers compare it, read on the write connection (the group keys live there).
  std::optional<RecordSnapshot> snapshot(RecordKind kind, const std::string& id) {
    auto r = db.write([&](Connection& conn) { return records::sync_record_row_read(conn, kind, id); });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    if (!r || !*r) return std::nullopt;
    return sync_snapshot_of(**r, peer_id);
  }

  // The exporter's change for a record this device holds under `key`. What was read becomes
  // both baselines: the one the exporter diffs against and the one the appliers merge with.
  std::optional<SyncChange> export_ocr(const std::string& key) {
    const std::string id = ocr_ids.at(key);
    std::optional<OcrSyncSnapshot> base;
    if (auto it = ocr_sent.find(key); it != ocr_sent.end()) base = it->second;
    OcrSyncSnapshot read;
    auto out = db.write([&](Connection& conn) -> StorageResult<std::optional<SyncChange>> {
      auto row = lan_load_ocr_record_for_sync(conn, id);
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::optional<SyncChange>();
      auto snap = lan_load_ocr_versions(conn, db.store(), std::move(**row), base);
      if (!snap) return std::unexpected(snap.error());
      read = *snap;
      return lan_build_ocr_change(conn, peer_id, db.store(), key, *snap, base, all_on());
    });
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().display());
    if (!out) return std::nullopt;
    ocr_sent[key] = read;
    ocr_applied[key] = snapshot(RecordKind::kOcr, id);
    return *out;
  }

  std::optional<SyncChange> export_paste(const std::string& key) {
    const std::string id = paste.entries.at(key).local_id;
    std::optional<PasteSyncSnapshot> base;
    if (auto it = paste_sent.find(key); it != paste_sent.end()) base = it->second;
    PasteSyncSnapshot read;
    auto out = db.write([&](Connection& conn) -> StorageResult<std::optional<SyncChange>> {
      auto snap = lan_load_paste_item_for_sync(conn, db.store(), id);
      if (!snap) return std::unexpected(snap.error());
      if (!*snap) return std::optional<SyncChange>();
      read = **snap;
      return lan_build_paste_change(conn, peer_id, db.store(), key, **snap, base, all_on());
    });
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().display());
    if (!out) return std::nullopt;
    paste_sent[key] = read;
    paste.entries.at(key).baseline = snapshot(RecordKind::kPaste, id);
    paste.entries.at(key).record_kind = read.kind;
    return *out;
  }

  // A record made here joins the session's ledgers under this device's key.
  std::string own_ocr(const std::string& id) {
    ocr_ids[key_of(id)] = id;
    return key_of(id);
  }
  std::string own_path(const std::string& id) {
    paths.entries[key_of(id)] = PathLedgerEntry{std::nullopt, id};
    paths.key_by_id[id] = key_of(id);
    return key_of(id);
  }
  std::string own_paste(const std::string& id, SyncRecordKind kind) {
    paste.entries[key_of(id)] = PasteLedgerEntry{std::nullopt, id, kind};
    paste.key_by_id[id] = key_of(id);
    return key_of(id);
  }

  // Applies a received change. After the apply the exporter's baseline is the record as
  // stored now, which the applier's new baseline must equal when nothing was edited here.
  void apply(const SyncChange& change, const ApplyContext& context) {
    if (change.record_kind == SyncRecordKind::kOcr) {
      const bool known = ocr_ids.count(change.key) > 0;
      const std::string id = known ? ocr_ids.at(change.key) : "lan-" + sha256_hex(change.key);
      std::vector<std::string> created;
      auto out = lan_apply_ocr_record_change(db.store(), id, known ? ocr_applied[change.key] : std::nullopt, change,
                                             created, context);
      ASSERT_TRUE(out.has_value()) << out.error().display();
      ASSERT_TRUE(out->applied);
      conflicts += out->conflicts;
      ocr_ids[change.key] = id;
      ocr_applied[change.key] = out->new_baseline;
      auto fresh = db.write([&](Connection& conn) -> StorageResult<OcrSyncSnapshot> {
        auto row = lan_load_ocr_record_for_sync(conn, id);
        if (!row) return std::unexpected(row.error());
        return lan_load_ocr_versions(conn, db.store(), std::move(**row), std::nullopt);
      });
      ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
      ocr_sent[change.key] = *fresh;
      EXPECT_EQ(out->new_baseline, snapshot(RecordKind::kOcr, id));
      return;
    }
    if (change.record_kind == SyncRecordKind::kPathFile) {
      auto out = lan_apply_path_reference_change(paths, db.store(), staged_source(), change, context);
      ASSERT_TRUE(out.has_value()) << out.error().text();
      if (*out) conflicts += (*out)->conflicts;
      const auto& entry = paths.entries.at(change.key);
      auto fresh = db.write([&](Connection& conn) { return lan_load_path_reference_for_sync(conn, entry.local_id); });
      ASSERT_TRUE(fresh.has_value() && *fresh) << (fresh ? "gone" : fresh.error().display());
      path_sent[change.key] = **fresh;
      EXPECT_EQ(entry.baseline, snapshot(RecordKind::kPathRef, entry.local_id));
      return;
    }
    auto out = lan_apply_paste_change(paste, db.store(), change, context, false);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    if (*out) conflicts += (*out)->conflicts;
    const auto& entry = paste.entries.at(change.key);
    auto fresh = db.write([&](Connection& conn) { return lan_load_paste_item_for_sync(conn, db.store(), entry.local_id); });
    ASSERT_TRUE(fresh.has_value() && *fresh) << (fresh ? "gone" : fresh.error().display());
    paste_sent[change.key] = **fresh;
    EXPECT_EQ(entry.baseline, snapshot(RecordKind::kPaste, entry.local_id));
  }

  // A path reference's change; a new one carries the file staged for sending.
  std::optional<SyncChange> export_path(const std::string& key) {
    const std::string id = paths.entries.at(key).local_id;
    std::optional<PathSyncSnapshot> base;
    if (auto it = path_sent.find(key); it != path_sent.end()) base = it->second;
    PathSyncSnapshot read;
    auto out = db.write([&](Connection& conn) -> StorageResult<std::optional<SyncChange>> {
      auto snap = lan_load_path_reference_for_sync(conn, id);
      if (!snap) return std::unexpected(snap.error());
      if (!*snap) return std::optional<SyncChange>();
      read = **snap;
      std::optional<bool> favorite;
      if (!base || base->favorite != read.favorite) favorite = read.favorite;
      auto org = lan_build_organization_change(conn, peer_id, SyncRecordKind::kPathFile, read.organisation,
                                               base ? std::optional(base->organisation) : std::nullopt, all_on());
      if (!org) return std::unexpected(org.error());
      if (base && !favorite && !*org) return std::optional<SyncChange>();
      return std::optional(build_path_sync_change(read, key, base.has_value(), favorite, std::move(*org)));
    });
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().display());
    if (!out) return std::nullopt;
    if (*out && (*out)->created) {
      auto local = lan_choose_path_file(db.store(), read);
      EXPECT_TRUE(local.has_value()) << (local ? "" : local.error().display());
      if (!local) return std::nullopt;
      auto staged = lan_stage_file_for_sending(spool, *local, read.filename, nullptr, [] { return LanStatus{}; }, "t");
      EXPECT_TRUE(staged.has_value()) << (staged ? "" : staged.error().text());
      if (!staged) return std::nullopt;
      std::string bytes;
      EXPECT_FALSE(read_file(*local, bytes));
      (*wire)[staged->sha256] = bytes;
      (*out)->file = *staged;
    }
    path_sent[key] = read;
    paths.entries.at(key).baseline = snapshot(RecordKind::kPathRef, id);
    return *out;
  }

  StagedFileSource staged_source() {
    return [this](const SyncChange& c) -> LanResult<std::optional<StagedFile>> {
      if (!wire->count(c.file->sha256)) return std::optional<StagedFile>();
      const std::string bytes = wire->at(c.file->sha256);
      const std::string managed = "assets/files/lan-sync/" + sha256_hex(c.key) + "/" + c.file->name;
      auto pending = lan_store_received_file(db.data_dir(), managed, c.file->sha256, c.file->size,
                                             [&](int fd) -> LanStatus {
                                               if (platform::write_all(fd, bytes)) return lan_fail_described("write");
                                               return {};
                                             },
                                             *receive);
      if (!pending) return std::unexpected(pending.error());
      return std::optional<StagedFile>(StagedFile{std::move(*pending), std::nullopt});
    };
  }

  std::optional<SyncChange> export_any(const std::string& key, SyncRecordKind kind) {
    if (kind == SyncRecordKind::kPathFile) return export_path(key);
    return kind == SyncRecordKind::kOcr ? export_ocr(key) : export_paste(key);
  }
  std::string local_id(const std::string& key, SyncRecordKind kind) {
    if (kind == SyncRecordKind::kPathFile) return paths.entries.at(key).local_id;
    return kind == SyncRecordKind::kOcr ? ocr_ids.at(key) : paste.entries.at(key).local_id;
  }

  // Everything of the record the exchange carries, plus the bytes behind its digests.
  std::string dump(const std::string& key, SyncRecordKind kind) {
    const std::string id = local_id(key, kind);
    auto s = snapshot(store_kind(kind), id);
    EXPECT_TRUE(s.has_value());
    if (!s) return "missing";
    std::string out = std::to_string(int(s->kind)) + "|ts=" + std::to_string(s->timestamp);
    if (s->content) {
      out += "|text=" + s->content->result + "@" + std::to_string(s->content->timestamp);
      for (const auto& v : s->content->versions)
        out += "|version=" + v.id + ":" + v.result + "@" + std::to_string(v.timestamp);
    }
    out += "|paste=" + s->text.value_or("-") + "|image=" + s->image_sha256.value_or("-") +
           "|annotation=" + s->annotation_sha256.value_or("-") + "|file=" + (s->file ? s->file->name + "/" + std::to_string(s->file->size) : "-") +
           "|favourite=" + std::to_string(s->favorite) + "|collected=" + std::to_string(s->collected) + "|group=" +
           (s->group ? s->group->key + "/" + s->group->name + "/" + std::to_string(s->group->position) : "-") +
           "|note=" + s->note + "|pins=" + std::to_string(s->pins.history) + std::to_string(s->pins.favorites) +
           std::to_string(s->pins.archive) + "|tags=";
    for (const auto& t : s->tags) out += t + ",";
    return out;
  }
};

// Sends every changed record of `from` to `to`, as one exchange round one way.
int send(Peer& from, Peer& to, const std::vector<std::pair<std::string, SyncRecordKind>>& keys) {
  int sent = 0;
  for (const auto& [key, kind] : keys) {
    auto change = from.export_any(key, kind);
    if (!change) continue;
    ++sent;
    EXPECT_TRUE(check_sync_change_shape(*change).has_value()) << key;
    to.apply(*change, to.context_from(from));
  }
  return sent;
}

std::string ocr_row_version(Peer& p, const std::string& id) {
  return std::to_string(p.db.value("SELECT row_version FROM ocr_records WHERE id=" + q(id)));
}

TEST(LanRoundTrip, EveryKindAndPartTravelsBothWaysUntilTheStoresAreEqual) {
  Peer a("peer-a"), b("peer-b");
  std::map<std::string, std::string> wire;
  a.wire = b.wire = &wire;
  // On A: an OCR record with a version, an annotation, tags, a note, pins in all three scopes,
  // a group and the favourite; a paste text and a paste image.
  const std::int64_t image = a.db.add_file("assets/r1.png", png_bytes(6, 4, 1));
  const std::int64_t rendered = a.db.add_file("assets/annotations/r1.png", png_bytes(6, 4, 2));
  a.db.ocr("r1", 1000, "hello", image, R"({"favoriteAtMs":1001})");
  a.db.exec("INSERT INTO ocr_versions(id, record_pk, ordinal, result, timestamp_ms) SELECT 'v1', record_pk, 0, 'old', "
            "900 FROM ocr_records WHERE id='r1'");
  a.db.exec("INSERT INTO annotation_documents(source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
            "source_height, output_width, output_height, updated_at_ms) VALUES (" + std::to_string(image) + "," +
            std::to_string(rendered) +
            R"(, '{"objects":[],"schemaVersion":1,"artboardWidth":6,"artboardHeight":4,"sourceLeft":0,"sourceTop":0}', 6, 4, 6, 4, 7))");
  a.db.tag("t1", "Work", "ocr_record_tags", "ocr_records", "record_pk", "r1");
  a.db.note("ocr", "r1", "from A");
  a.db.pin("history_pins", "ocr_records", "record_pk", "r1");
  a.db.pin("ocr_archive_pins", "ocr_records", "record_pk", "r1");
  a.db.pin("favorite_pins", "ocr_records", "record_pk", "r1");
  a.db.group("g1", "Trip", "ocr", {"r1"});
  a.db.paste_text("p1", 2000, "clip text", R"({"lanSyncClipboardCollected":true})");
  a.db.paste_image("p2", 3000, a.db.add_file("assets/paste/p2.png", png_bytes(5, 5, 3)));
  const std::string original = a.db.tmp() + "/report.txt";
  ASSERT_FALSE(atomic_replace_file(original, "quarterly figures"));
  a.db.path("f1", 4000, original);
  a.db.exec("UPDATE path_references SET byte_size=17, unknown_json=json_set(unknown_json, '$.favoriteAtMs', 4001) "
            "WHERE id='f1'");
  a.db.tag("t2", "Files", "path_reference_tags", "path_references", "path_ref_pk", "f1");

  const std::vector<std::pair<std::string, SyncRecordKind>> keys = {
      {a.own_ocr("r1"), SyncRecordKind::kOcr},
      {a.own_paste("p1", SyncRecordKind::kPasteText), SyncRecordKind::kPasteText},
      {a.own_paste("p2", SyncRecordKind::kPasteImage), SyncRecordKind::kPasteImage},
      {a.own_path("f1"), SyncRecordKind::kPathFile},
  };

  auto expect_equal = [&](const char* when) {
    for (const auto& [key, kind] : keys) EXPECT_EQ(a.dump(key, kind), b.dump(key, kind)) << when << ": " << key;
  };

  EXPECT_EQ(send(a, b, keys), 4);
  expect_equal("after A sent everything");
  {
    auto s = b.snapshot(RecordKind::kOcr, b.ocr_ids.at(keys[0].first));
    ASSERT_TRUE(s && s->content && s->group && s->annotation_sha256);
    EXPECT_EQ(s->content->versions.size(), 1u);
    EXPECT_EQ(s->tags, std::vector<std::string>{"Work"});
    EXPECT_EQ(s->note, "from A");
    EXPECT_EQ(s->pins, (SyncPins{true, true, true}));
    EXPECT_TRUE(s->favorite);
    EXPECT_EQ(s->group->key, "peer-a:g1");
    // The sender's reference names its original; the receiver holds the bytes as its backup.
    auto f = b.snapshot(RecordKind::kPathRef, b.paths.entries.at(keys[3].first).local_id);
    ASSERT_TRUE(f && f->file);
    EXPECT_EQ(f->file->sha256, sha256_hex("quarterly figures"));
    auto p = b.snapshot(RecordKind::kPaste, b.paste.entries.at(keys[1].first).local_id);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->collected);
  }
  // Nothing goes back: what B applied is B's baseline, and A's is what it sent.
  EXPECT_EQ(send(b, a, keys), 0);
  EXPECT_EQ(send(a, b, keys), 0);

  // B edits every part of every record; A receives the edits.
  const std::string r1b = b.ocr_ids.at(keys[0].first);
  const std::string p1b = b.paste.entries.at(keys[1].first).local_id;
  const std::string p2b = b.paste.entries.at(keys[2].first).local_id;
  const std::string f1b = b.paths.entries.at(keys[3].first).local_id;
  ASSERT_TRUE(b.db.write([&](Connection& conn) -> StorageResult<void> {
                for (const auto& [id, kind] : {std::pair{r1b, RecordKind::kOcr}, std::pair{p1b, RecordKind::kPaste},
                                               std::pair{p2b, RecordKind::kPaste},
                                               std::pair{f1b, RecordKind::kPathRef}}) {
                  auto note = storage::record_note_read(conn, kind, id);
                  if (!note) return std::unexpected(note.error());
                  if (auto n = storage::record_note_write(conn, kind, id, note->row_version, "from B"); !n)
                    return std::unexpected(n.error());
                  if (auto t = records::sync_tags_replace(conn, kind, id, {"Home", "receipts"}); !t) return t;
                  if (auto f = records::sync_favorite_write(conn, kind, id, kind == RecordKind::kPaste, 1234); !f)
                    return f;
                  const std::string_view kt = storage::record_kind_text(kind);
                  if (auto p = storage::record_pin_set(conn, kt, "history", id, kind == RecordKind::kPaste); !p) return p;
                  if (auto p = storage::record_pin_set(conn, kt, "archive", id, false); !p) return p;
                  if (auto g = records::sync_group_write(conn, kind, id, records::SyncMembership{"gb", "Home", 1, 77}); !g)
                    return g;
                }
                return {};
              }).has_value());
  b.db.exec("UPDATE ocr_records SET result='hello from B', row_version=row_version+1 WHERE id=" + q(r1b));
  EXPECT_EQ(send(b, a, keys), 4);
  expect_equal("after B sent its edits");
  {
    auto s = a.snapshot(RecordKind::kOcr, "r1");
    ASSERT_TRUE(s && s->content);
    EXPECT_EQ(s->content->result, "hello from B");
    EXPECT_EQ(s->tags, (std::vector<std::string>{"Home", "receipts"}));
    EXPECT_FALSE(s->favorite);
    EXPECT_EQ(s->pins, (SyncPins{false, false, false}));
  }
  EXPECT_EQ(send(a, b, keys), 0);
  EXPECT_EQ(send(b, a, keys), 0);

  // A new image on A travels with its digest; both ends hold the same bytes.
  const std::int64_t next = a.db.add_file("assets/r1-next.png", png_bytes(6, 4, 9));
  a.db.exec("DELETE FROM annotation_documents; UPDATE ocr_records SET image_asset_file_pk=" + std::to_string(next) +
            ", row_version=row_version+1 WHERE id='r1'");
  EXPECT_EQ(send(a, b, keys), 1);
  expect_equal("after A replaced the image");
  EXPECT_EQ(*b.snapshot(RecordKind::kOcr, r1b)->image_sha256, sha256_hex(png_bytes(6, 4, 9)));
  EXPECT_EQ(a.conflicts + b.conflicts, 0);

  // An echo: A's own last change delivered back to A writes nothing.
  a.ocr_sent.erase(keys[0].first);
  const std::string version_before = ocr_row_version(a, "r1");
  const std::int64_t assets_before = a.db.value("SELECT count(*) FROM asset_files");
  auto echo = a.export_ocr(keys[0].first);
  ASSERT_TRUE(echo);
  auto out = [&] {
    std::vector<std::string> created;
    auto r = lan_apply_ocr_record_change(a.db.store(), "r1", a.ocr_applied[keys[0].first], *echo, created, ApplyContext{});
    EXPECT_TRUE(created.empty());
    return r;
  }();
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_FALSE(out->changed);
  EXPECT_EQ(ocr_row_version(a, "r1"), version_before);
  EXPECT_EQ(a.db.value("SELECT count(*) FROM asset_files"), assets_before);
}

// The archive month has no part in the change: each device archives by its own retention
// rule, in the archive pass of the apply. The same rule gives the same month on both devices;
// a device that keeps its history keeps the record active.
TEST(LanRoundTrip, TheArchiveMonthFollowsTheReceiversOwnRule) {
  Peer a("peer-a"), b("peer-b"), keeper("peer-c");
  std::map<std::string, std::string> wire;
  a.wire = b.wire = keeper.wire = &wire;
  storage::RetentionPolicy thirty_days;
  thirty_days.enabled = true;
  thirty_days.paste.age_enabled = true;
  thirty_days.paste.age_days = 30;
  const std::int64_t now = lan_apply_now_ms();
  a.db.paste_text("old", 1'584'273'600'000, "from March 2020");  // 2020-03-15 12:00 UTC
  a.db.paste_text("new", now - 3'600'000, "from an hour ago");
  ASSERT_TRUE(a.db.write([&](Connection& conn) -> StorageResult<void> {
                auto archived = records::archive_by_retention(conn, thirty_days, {});
                if (!archived) return std::unexpected(archived.error());
                return {};
              }).has_value());
  auto month = [](Peer& p, const std::string& id) {
    auto m = p.db.write([&](Connection& conn) {
      return conn.query_value<std::optional<std::string>>("SELECT archived_month FROM paste_items WHERE id = ?1", id);
    });
    EXPECT_TRUE(m.has_value());
    return m ? *m : std::optional<std::string>("unreadable");
  };
  const auto month_on_a = month(a, "old");
  ASSERT_TRUE(month_on_a);
  ASSERT_FALSE(month(a, "new"));

  const std::string old_key = a.own_paste("old", SyncRecordKind::kPasteText);
  const std::string new_key = a.own_paste("new", SyncRecordKind::kPasteText);
  for (const auto& key : {old_key, new_key}) {
    auto change = a.export_paste(key);
    ASSERT_TRUE(change);
    EXPECT_EQ(serialize_sync_change(*change).find("onth"), std::string::npos) << serialize_sync_change(*change);
    ApplyContext same_rule = b.context_from(a);
    same_rule.retention = thirty_days;
    b.apply(*change, same_rule);
    keeper.apply(*change, keeper.context_from(a));  // retention "keep"
  }
  EXPECT_EQ(month(b, b.paste.entries.at(old_key).local_id), month_on_a);
  EXPECT_FALSE(month(b, b.paste.entries.at(new_key).local_id));
  EXPECT_FALSE(month(keeper, keeper.paste.entries.at(old_key).local_id));
  // Archiving is no edit of the record: nothing goes back.
  EXPECT_EQ(send(b, a, {{old_key, SyncRecordKind::kPasteText}, {new_key, SyncRecordKind::kPasteText}}), 0);
}

}  // namespace
}  // namespace tessmark::lan_sync
