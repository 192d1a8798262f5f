// The group list answers kept between calls while no write has committed (the rule of the
// record-page cache): at a million records one costs a fifth of a second to read. After a
// write, the answer last read from the same generations of the group and legacy-mark copies
// is still the answer (writing 1.26 MB again cost more than sending it). Kept as the
// answer's text, which the commands hand on as it is (1.26 MB at a million records).
#include <map>
#include <memory>
#include <optional>

#include "content_browser/content_browser.h"
#include "content_browser/legacy_marks_scope.h"
#include "content_browser/stored_group_copy.h"
#include "storage/storage_sql.h"

namespace tessmark::content_browser {
namespace {

using Text = std::shared_ptr<const std::string>;

struct KeptAnswer {
  Text text;
  std::vector<UnreadableLegacyGroup> unreadable;
  std::optional<GroupListSources> sources;  // the copies' generations it was read from
};

struct KeptGroupLists {
  storage::KeptStamp stamp;
  std::map<std::string, KeptAnswer> answers;  // "all" or a kind's text
  // The last answer of each key read from the copies: a write that changes neither copy
  // (a new record in no group) leaves it the answer.
  std::map<std::string, KeptAnswer> by_sources;
  std::uint64_t evaluations = 0;
};

KeptGroupLists& kept_lists(std::shared_ptr<void>& slot) {
  if (!slot) slot = std::make_shared<KeptGroupLists>();
  return *static_cast<KeptGroupLists*>(slot.get());
}

using Body = std::function<StorageResult<Text>(storage::Connection&)>;

// One read transaction around `body`, on `on` when given, else on a pool connection.
StorageResult<Text> read_transaction(StorageState& store, storage::Connection* on, const Body& body) {
  if (!on) return storage::storage_read_transaction(store, body);
  auto tx = storage::Transaction::begin(*on);
  if (!tx) return std::unexpected(tx.error());
  auto out = body(*on);
  if (!out) return out;
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return out;
}

StorageResult<Text> kept_answer(StorageState& store, const std::string& key, const Body& body,
                                storage::Connection* on = nullptr) {
  // A write batch open on this thread would be read with its rows not yet committed.
  if (storage::StorageWriteBatch::open_on_this_thread(store)) return storage::storage_read_transaction(store, body);
  // Read before the snapshot, so a kept answer never claims a newer state than it saw.
  const storage::KeptStamp stamp = store.kept_stamp();
  std::optional<KeptAnswer> hit;
  {
    auto slot = store.group_lists.lock();
    if (!slot) return std::unexpected(slot.error());
    KeptGroupLists& k = kept_lists(**slot);
    if (k.stamp == stamp)
      if (auto it = k.answers.find(key); it != k.answers.end()) hit = it->second;
  }
  if (hit) {
    for (const auto& e : hit->unreadable) note_unreadable_legacy_group(e);
    return hit->text;
  }
  std::vector<UnreadableLegacyGroup> unreadable;
  std::optional<GroupListSources> sources;
  bool evaluated = false;
  StorageResult<Text> out;
  {
    UnreadableLegacyGroups noted;
    StoredGroupCopyScope from_copy(store);
    LegacyMarksFromCopy marks(store);
    out = read_transaction(store, on, [&](storage::Connection& conn) -> StorageResult<Text> {
      auto read = group_list_sources(store, conn);
      if (!read) return std::unexpected(read.error());
      sources = *read;
      if (sources) {
        auto slot = store.group_lists.lock();
        if (!slot) return std::unexpected(slot.error());
        KeptGroupLists& k = kept_lists(**slot);
        if (auto it = k.by_sources.find(key); it != k.by_sources.end() && it->second.sources == sources) {
          unreadable = it->second.unreadable;
          return it->second.text;
        }
      }
      evaluated = true;
      return body(conn);
    });
    if (evaluated) unreadable = noted.found();
  }
  for (const auto& e : unreadable) note_unreadable_legacy_group(e);
  if (!out) return out;
  auto slot = store.group_lists.lock();
  if (!slot) return std::unexpected(slot.error());
  KeptGroupLists& k = kept_lists(**slot);
  ++k.evaluations;
  if (k.stamp.replaced_by(stamp)) {
    k.answers.clear();
    k.stamp = stamp;
  }
  KeptAnswer kept{*out, std::move(unreadable), sources};
  if (sources) k.by_sources[key] = kept;
  if (k.stamp == stamp) k.answers[key] = std::move(kept);
  return out;
}

// Written as text straight from the groups read (append_*_json).
template <class Group>
Text written(const std::vector<Group>& groups, void (*append)(std::string&, const Group&)) {
  auto text = std::make_shared<std::string>("[");
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i) *text += ',';
    append(*text, groups[i]);
  }
  *text += ']';
  text->shrink_to_fit();  // kept between calls
  return text;
}

StorageResult<Text> all_groups_answer(StorageState& store, storage::Connection* on) {
  return kept_answer(
      store, "all",
      [](storage::Connection& conn) -> StorageResult<Text> {
        auto groups = content_groups_list_all(conn);
        if (!groups) return std::unexpected(groups.error());
        return written(*groups, append_group_json_held_first);
      },
      on);
}

}  // namespace

StorageResult<Text> content_groups_answer(StorageState& store) { return all_groups_answer(store, nullptr); }

void warm_content_groups(StorageState& store, storage::Connection& reader) {
  (void)all_groups_answer(store, &reader);  // a failure is met again, and shown, when asked
}

StorageResult<Text> record_groups_answer(StorageState& store, RecordKind kind) {
  return kept_answer(store, std::string(storage::record_kind_text(kind)),
                     [kind](storage::Connection& conn) -> StorageResult<Text> {
                       auto groups = load_record_groups_for_kind(conn, kind);
                       if (!groups) return std::unexpected(groups.error());
                       return written(*groups, append_record_group_json);
                     });
}

std::uint64_t group_list_evaluations(StorageState& store) {
  auto slot = store.group_lists.lock();
  if (!slot) return 0;
  return kept_lists(**slot).evaluations;
}

}  // namespace tessmark::content_browser
