// Favorites of the content browser: one request over records of any kind, optionally
// guarded by the revision of the content group they make up. The answer lists what changed
// per kind; sent back as `undo` with the opposite flag it reverts exactly that, and is
// refused when a record changed meanwhile.
#include <map>

#include "commands/commands.h"
#include "content_archive/content_archive.h"
#include "records/record_edits.h"
#include "records/records.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"

namespace tessmark::content_archive {
namespace {

using storage::Connection;
using storage::StorageError;

StorageResult<void> refuse(const char* code) { return std::unexpected(StorageError::invalid_data(code)); }

// A record form: an object whose listed keys are all required (others ignored), or an
// array of the values in that order.
std::expected<std::vector<const Json*>, std::string> record_fields(const Json& value, const char* name,
                                                                   std::initializer_list<const char*> keys) {
  // Entry i of the result belongs to key i in both forms, which lets callers index by position.
  // The pointers borrow from `value`, so they are valid no longer than it is.
  std::vector<const Json*> out;
  if (value.is_array()) {
    // The array form is strict about length: a pin sent as three elements is refused, while a pin
    // object with a third key is accepted.
    if (value.size() != keys.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " + name + " with " +
                             std::to_string(keys.size()) + " elements");
    for (const auto& v : value) out.push_back(&v);
    return out;
  }
  if (!value.is_object())
    return std::unexpected("invalid type: " + commands::json_type_name(value) + ", expected struct " + name);
  for (const char* key : keys) {
    auto it = value.find(key);
    if (it == value.end()) return std::unexpected(std::string("missing field `") + key + "`");
    out.push_back(&*it);
  }
  return out;
}

// Both {"id":"a","position":3} and ["a",3] give the same pin. In `*(*f)[0]` the inner star opens
// the expected value and the outer one follows the stored pointer.
std::expected<pins::RecordPin, std::string> record_pin_from_json(const Json& value) {
  auto f = record_fields(value, "RecordPin", {"id", "position"});
  if (!f) return std::unexpected(f.error());
  auto id = commands::decode_json<std::string>(*(*f)[0]);
  if (!id) return std::unexpected(id.error());
  auto position = commands::decode_json<std::int64_t>(*(*f)[1]);
  if (!position) return std::unexpected(position.error());
  return pins::RecordPin{std::move(*id), *position};
}

// Fields are decoded in key order and the first bad one ends the work, so the error names the
// earliest problem. The positions used below must match the key list given to record_fields.
std::expected<FavoriteChange, std::string> favorite_change_from_json(const Json& value) {
  auto f = record_fields(value, "FavoriteChange", {"kind", "recordIds", "pins", "times"});
  if (!f) return std::unexpected(f.error());
  FavoriteChange change;
  auto kind = commands::decode_json<RecordKind>(*(*f)[0]);
  if (!kind) return std::unexpected(kind.error());
  change.kind = *kind;
  auto ids = commands::decode_json<std::vector<std::string>>(*(*f)[1]);
  if (!ids) return std::unexpected(ids.error());
  change.record_ids = std::move(*ids);
  // This local hides the namespace of the same name, but a name before `::` is looked up among
  // namespaces and types, so pins::RecordPin style uses still resolve.
  const Json& pins = *(*f)[2];
  if (!pins.is_array()) return std::unexpected("invalid type: " + commands::json_type_name(pins) + ", expected a sequence");
  for (const auto& p : pins) {
    auto pin = record_pin_from_json(p);
    if (!pin) return std::unexpected(pin.error());
    change.pins.push_back(std::move(*pin));
  }
  const Json& times = *(*f)[3];
  if (!times.is_array()) return std::unexpected("invalid type: " + commands::json_type_name(times) + ", expected a sequence");
  for (const auto& t : times) {
    // Each time is a two-element array such as ["a",5000], the shape favorite_changes_to_json
    // writes. Unlike pins, it has no object form.
    if (!t.is_array()) return std::unexpected("invalid type: " + commands::json_type_name(t) + ", expected a tuple of size 2");
    if (t.size() != 2) return std::unexpected("invalid length " + std::to_string(t.size()) + ", expected a tuple of size 2");
    auto id = commands::decode_json<std::string>(t[0]);
    if (!id) return std::unexpected(id.error());
    auto at = commands::decode_json<std::int64_t>(t[1]);
    if (!at) return std::unexpected(at.error());
    change.times.emplace_back(std::move(*id), *at);
  }
  return change;
}

// The group must be exactly `refs`, in its own member order, at the revision the caller saw.
StorageResult<void> check_group(Connection& conn, const FavoriteGroupTarget& target, const std::vector<RecordRef>& refs) {
  auto group = content_browser::content_group_fetch(conn, target.id, std::nullopt);
  if (!group) return std::unexpected(group.error());
  // The member comparison includes order: a group of A, B does not match references B, A. A group
  // that is gone, a different revision and different members share one error code.
  if (!*group || (*group)->revision != target.revision || (*group)->members != refs)
    return refuse("image_group_members_changed");
  return {};
}

// (id, current favorite value) of every referenced record of the kind, in one statement.
StorageResult<std::vector<std::pair<std::string, std::int64_t>>> favorite_states(Connection& conn, RecordKind kind,
                                                                                  const std::vector<std::string>& ids) {
  const auto& t = storage::record_kind_table(kind);
  // A record without the mark extracts NULL, which COALESCE turns into 0, so callers can read any
  // value above 0 as marked. The ids travel as one JSON array parameter, which keeps the statement
  // the same for any number of them. IN yields one row for an id listed twice, and there is no
  // ORDER BY, so rows need not follow the order of `ids`.
  const std::string sql = "SELECT id, COALESCE(CAST(json_extract(unknown_json, '$.favoriteAtMs') AS INTEGER),0) FROM " +
                          std::string(t.record_table) + " WHERE " +
                          (t.live_condition.empty() ? "" : std::string(t.live_condition) + " AND ") +
                          "id IN (SELECT value FROM json_each(?1))";
  return conn.query_all(
      sql,
      [](const storage::Row& r) -> StorageResult<std::pair<std::string, std::int64_t>> {
        auto id = r.get_text(0);
        auto f = r.get_i64(1);
        if (!id) return std::unexpected(id.error());
        if (!f) return std::unexpected(f.error());
        return std::pair{std::move(*id), *f};
      },
      json_compact(Json(ids)));
}

// The time to report for one record just changed.
StorageResult<std::int64_t> changed_time(Connection& conn, RecordKind kind, const std::string& id, bool favorite,
                                         std::int64_t before, std::optional<std::int64_t> undo_time) {
  // Runs after set_record_favorite. Take a mark of 5000 that was removed: the answer reports 5000,
  // and sending it back first sets a new mark, which is then overwritten with 5000 so that the
  // record regains its old time.
  const std::string table(storage::record_kind_table(kind).record_table);
  // For a removal the old value is reported, since it can no longer be read from the record.
  if (!favorite) return before;
  if (undo_time) {
    if (auto r = conn.execute("UPDATE " + table + " SET unknown_json=json_set(unknown_json,'$.favoriteAtMs',?2) WHERE id=?1",
                              id, *undo_time);
        !r)
      return std::unexpected(r.error());
    return *undo_time;
  }
  // Read back from the row instead of taken from a clock, because a later undo compares the stored
  // value with this one and needs them equal.
  return conn.query_value<std::int64_t>("SELECT json_extract(unknown_json,'$.favoriteAtMs') FROM " + table +
                                            " WHERE id=?1",
                                        id);
}

}  // namespace

Json favorite_changes_to_json(const std::vector<FavoriteChange>& changes) {
  Json out = Json::array();
  for (const auto& c : changes) {
    Json times = Json::array();
    // Keys and shapes here are the ones favorite_change_from_json requires, so the two have to
    // change together.
    for (const auto& [id, at] : c.times) times.push_back(Json::array({id, at}));
    Json j = Json::object();
    j["kind"] = storage::record_kind_text(c.kind);
    j["recordIds"] = c.record_ids;
    j["pins"] = pins::record_pins_to_json(c.pins);
    j["times"] = std::move(times);
    out.push_back(std::move(j));
  }
  return out;
}

std::expected<FavoriteGroupTarget, std::string> favorite_group_target_from_json(const Json& value) {
  auto f = record_fields(value, "FavoriteGroupTarget", {"id", "revision"});
  if (!f) return std::unexpected(f.error());
  auto id = commands::decode_json<std::string>(*(*f)[0]);
  if (!id) return std::unexpected(id.error());
  auto revision = commands::decode_json<std::string>(*(*f)[1]);
  if (!revision) return std::unexpected(revision.error());
  return FavoriteGroupTarget{std::move(*id), std::move(*revision)};
}

// An empty list is a valid value but not the same as no `undo` at all: with it,
// content_favorite_apply finds no reported time for any record and refuses the request.
std::expected<std::vector<FavoriteChange>, std::string> favorite_changes_from_json(const Json& value) {
  if (!value.is_array()) return std::unexpected("invalid type: " + commands::json_type_name(value) + ", expected a sequence");
  std::vector<FavoriteChange> out;
  for (const auto& v : value) {
    auto change = favorite_change_from_json(v);
    if (!change) return std::unexpected(change.error());
    out.push_back(std::move(*change));
  }
  return out;
}

// Works through one kind at a time, so the answer follows the order of kRecordKinds, not that of
// `refs`. A later kind can fail after an earlier one was written, so the caller has to roll its
// transaction back on an error.
StorageResult<std::vector<FavoriteChange>> content_favorite_apply(
    Connection& conn, const std::vector<RecordRef>& refs, bool favorite, const std::optional<FavoriteGroupTarget>& group,
    const std::optional<std::vector<FavoriteChange>>& undo) {
  if (group)
    if (auto r = check_group(conn, *group, refs); !r) return std::unexpected(r.error());
  std::vector<FavoriteChange> result;
  for (RecordKind kind : storage::kRecordKinds) {
    std::vector<std::string> ids;
    for (const auto& r : refs)
      if (r.kind == kind) ids.push_back(r.id);
    if (ids.empty()) continue;
    auto states = favorite_states(conn, kind, ids);
    if (!states) return std::unexpected(states.error());
    // Fewer rows than references: a record missing, in the recycle bin, or named twice.
    if (states->size() != ids.size()) return std::unexpected(StorageError::invalid_data("content_record_unavailable"));

    // The first entry for this kind is used and further ones are ignored. If an id appears twice
    // in its times, the last time counts.
    std::map<std::string, std::int64_t> undo_times;
    if (undo)
      for (const auto& c : *undo)
        if (c.kind == kind) {
          for (const auto& [id, at] : c.times) undo_times[id] = at;
          break;
        }
    FavoriteChange change;
    change.kind = kind;
    if (!favorite) {
      // Read before any mark is cleared, because the answer must hold the pins as they stood. It
      // covers the kind's whole favorites list, not just the referenced records.
      auto pins = pins::record_pins_read(conn, storage::record_kind_text(kind), "favorites");
      if (!pins) return std::unexpected(pins.error());
      change.pins = std::move(*pins);
    }
    for (const auto& [id, f] : *states) {
      std::optional<std::int64_t> undo_time;
      if (undo) {
        // Suppose the answer reported 5000. A current value of 5000 passes, 7000 means the record
        // was marked again and is refused, and 0 passes because the mark is simply absent. A
        // record the answer did not list is refused as well.
        auto it = undo_times.find(id);
        // Revert only what the answer reported, on records nobody touched since.
        if (it == undo_times.end() || it->second <= 0 || (f > 0 && f != it->second))
          return std::unexpected(StorageError::invalid_data("content_organization_changed"));
        // When a favorite is being taken back, a record that now has a pin in the favorites list
        // counts as changed.
        if (!favorite)
          for (const auto& pin : change.pins)
            if (pin.id == id) return std::unexpected(StorageError::invalid_data("content_organization_changed"));
        undo_time = it->second;
      }
      // A record already in the wanted state keeps its present time and is not reported. An undo
      // therefore has to name the reported record_ids rather than the original selection, or the
      // check above refuses it.
      if (favorite ? f > 0 : f <= 0) continue;
      auto key = records::set_record_favorite(conn, kind, id, favorite);
      if (!key) return std::unexpected(key.error());
      auto at = changed_time(conn, kind, id, favorite, f, undo_time);
      if (!at) return std::unexpected(at.error());
      // Both lists grow together, so entry i of `times` belongs to entry i of `record_ids`.
      change.record_ids.push_back(id);
      change.times.emplace_back(id, *at);
    }
    // A kind in which nothing changed is dropped along with the pins read for it, so a request
    // that changes nothing answers with an empty list.
    if (!change.record_ids.empty()) result.push_back(std::move(change));
  }
  return result;
}

}  // namespace tessmark::content_archive
