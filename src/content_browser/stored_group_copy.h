// The stored groups (content_groups with their live members) held in memory for the group
// lists, kept to each reader's snapshot through two change logs: the groups' own (a group or
// member row written) and the key rows' (a record made, removed, renamed or re-marked). Only
// the groups either names are read again, so a list after a write costs no read of 25,000
// members.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "content_browser/content_browser.h"

namespace tessmark::content_browser {

class StoredGroupCopy {
 public:
  // A group as append_content_group_json writes it, with what tells a group of the same id
  // apart (its revision covers the name, members and creation time).
  struct Written {
    std::string text, revision;
    std::uint64_t favorite_count = 0;
    std::optional<std::string> legacy_kind, legacy_id;
  };
  // Brings the copy to the snapshot of the read transaction open on `conn` (of the store at
  // `revision`). False when it cannot answer for it: an older snapshot, a connection with an
  // uncommitted write, a store without the change logs, or rows it could not read.
  StorageResult<bool> catch_up(storage::Connection& conn, std::uint64_t revision);
  // The groups with a live member (of `kind`, when given) by id, as the stored groups read;
  // with `texts`, each one's written text by id as well.
  using Texts = std::unordered_map<std::string, std::shared_ptr<const Written>>;
  std::vector<ContentGroup> groups(std::optional<RecordKind> kind, Texts* texts = nullptr) const;
  // Times the copy was read whole (its first use, a replaced store, a lost log).
  std::uint64_t builds() const { return builds_; }
  // Moves, to a number no other copy gives, whenever a catch-up reads a group again or whole.
  std::uint64_t generation() const { return generation_; }

 private:
  struct Held {
    ContentGroup group;
    std::shared_ptr<const Written> written;
    std::vector<std::pair<int, std::int64_t>> keys;  // the live members' (kind, key row pk)
    std::uint8_t kinds = 0;                          // bit per live member's kind
  };
  StorageResult<bool> rebuild(storage::Connection& conn, std::uint64_t revision, std::int64_t key_head,
                              std::int64_t group_head);
  StorageResult<void> reread(storage::Connection& conn, const std::string& id);
  void forget_keys(const Held& held);
  void hold(Held held);

  bool built_ = false;
  std::uint64_t revision_ = 0, builds_ = 0, generation_ = 0;
  std::int64_t key_applied_ = 0, group_applied_ = 0;  // the logs' last entries the copy holds
  std::map<std::string, Held> groups_;               // every stored group, live members or not
  // A live member's pk → its group's id (the key of its entry in groups_).
  std::unordered_map<std::int64_t, const std::string*> group_of_[3];
};

// One row of `SELECT id,name,created_at_ms,legacy_kind,legacy_id` from content_groups.
StorageResult<ContentGroup> read_content_group_row(const storage::Row& row);

// Every member row whose record is live (it has a key row; a member's key row always names a
// group), with its key row's pk and favourite flag: the key row's, confirmed on the record's
// stored mark.
StorageResult<void> read_live_members(
    storage::Connection& conn,
    const std::function<StorageResult<void>(std::string group, std::int64_t position, std::string kind,
                                            std::string record, std::int64_t pk, bool favorite)>& add);

// While alive, the whole stored-group lists read on this thread come from the store's copy,
// and the groups last read so are written from the text the copy holds of each.
class StoredGroupCopyScope {
 public:
  explicit StoredGroupCopyScope(StorageState& store);
  ~StoredGroupCopyScope();
  StoredGroupCopyScope(const StoredGroupCopyScope&) = delete;
  StoredGroupCopyScope& operator=(const StoredGroupCopyScope&) = delete;

 private:
  friend StorageResult<std::optional<std::vector<ContentGroup>>> held_stored_groups(storage::Connection&,
                                                                                  std::optional<RecordKind>);
  friend void append_group_json_held_first(std::string& out, const ContentGroup& group);
  StorageState& store_;
  StoredGroupCopyScope* previous_;
  StoredGroupCopy::Texts texts_;  // of the last whole list read
};

// append_content_group_json, from the copy's text when `group` is one the scope's last whole
// list gave (the same id, revision, favourite count and legacy fields).
void append_group_json_held_first(std::string& out, const ContentGroup& group);

// The copy's groups for the snapshot open on `conn`; no value without a scope on this thread
// or when the copy cannot answer (the statements read them then).
StorageResult<std::optional<std::vector<ContentGroup>>> held_stored_groups(storage::Connection& conn,
                                                                         std::optional<RecordKind> kind);

// What the whole group lists are read from, when both copies answer the snapshot open on
// `conn`: an answer read from the same generations is the same answer.
struct GroupListSources {
  std::uint64_t groups = 0, marks = 0;
  bool operator==(const GroupListSources&) const = default;
};
StorageResult<std::optional<GroupListSources>> group_list_sources(StorageState& store, storage::Connection& conn);

// A stored group's revision and favourite count from its members (content_groups.cpp).
void finish_stored_group(ContentGroup& group);

}  // namespace tessmark::content_browser
