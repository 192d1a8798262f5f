// What every applier shares: the snapshot of a stored record, received images published as
// content-addressed files, the organisation merge and the marks of received records.
#include <atomic>
#include <chrono>
#include <set>
#include <unistd.h>

#include "lan_sync/data/apply.h"
#include "lan_sync/wire/failure_code.h"
#include "platform/anchored_files.h"
#include "platform/file_facts.h"
#include "platform/folder_entries.h"
#include "records/records.h"
#include "storage/local_edits.h"
#include "storage/assets.h"
#include "support/hash.h"

namespace tessmark::lan_sync {

TakenParts lan_parts_taken(const MergePlan& plan) {
  TakenParts out;
  const auto note = [&](PartDecision d, bool& taken, bool& over_edit) {
    taken = taken || part_decision_writes(d);
    over_edit = over_edit || d == PartDecision::kConflictRemoteWins;
  };
  note(plan.favorite, out.taken.favorite, out.over_edit.favorite);
  note(plan.group, out.taken.group, out.over_edit.group);
  note(plan.tags, out.taken.tags, out.over_edit.tags);
  for (PartDecision d : {plan.pin_history, plan.pin_favorites, plan.pin_archive})
    note(d, out.taken.pins, out.over_edit.pins);
  return out;
}

UnsentParts unsent_parts(const RecordSnapshot& next, const RecordSnapshot& stored) {
  return UnsentParts{next.text != stored.text || next.image_sha256 != stored.image_sha256 ||
                         next.timestamp != stored.timestamp,
                     next.favorite != stored.favorite, next.group != stored.group,
                     next.tags != stored.tags,         next.note != stored.note,
                     next.pins != stored.pins};
}

using storage::RecordKind;
using storage::StorageError;
using storage::StorageResult;

namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

StorageError io_error(const char* operation, const std::string& path, std::error_code ec) {
  return StorageError::io(operation, path, ec);
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The same content already at the name: reused only when its size and digest match.
StorageResult<bool> existing_matches(int folder, const std::string& name, const std::string& path,
                                     const SyncImageImport& r) {
  auto facts = platform::entry_facts(folder, name);
  if (!facts) return std::unexpected(io_error("检查同步图片", path, facts.error()));
  if (facts->type == platform::EntryType::kMissing) return false;
  if (facts->type != platform::EntryType::kFile || facts->identity.size != r.bytes.size())
    return std::unexpected(StorageError::invalid_data("同步图片的内容寻址路径已被修改"));
  auto fd = platform::open_file_at(folder, name, false);
  if (!fd) return std::unexpected(io_error("校验同步图片", path, fd.error()));
  auto digest = sha256_fd(fd->get());
  if (!digest) return std::unexpected(io_error("校验同步图片", path, digest.error()));
  if (digest->sha256_hex != r.sha256) return std::unexpected(StorageError::invalid_data("同步图片的内容寻址路径摘要不匹配"));
  return true;
}

// Inside a write batch the two syncs wait for its commit, so a batch of received
// files costs one wait instead of two per file.
StorageResult<void> publish(storage::Connection& conn, int folder, const std::string& name, const std::string& path,
                            const SyncImageImport& r) {
  std::string temp = ".sync-" + std::to_string(::getpid()) + "-" + std::to_string(++g_temp_counter) + ".tmp";
  auto fail = [&](const char* op, const std::string& where, std::error_code ec) {
    platform::remove_file_at(folder, temp);
    return std::unexpected(io_error(op, where, ec));
  };
  auto fd = platform::create_new_file_at(folder, temp);
  if (!fd) return fail("创建同步图片临时文件", temp, fd.error());
  if (auto ec = platform::write_all(fd->get(), r.bytes)) return fail("写入同步图片", temp, ec);
  const bool batched = storage::storage_in_write_batch(conn);
  if (!batched)
    if (auto ec = platform::sync_fd(fd->get())) return fail("写入同步图片", temp, ec);
  if (auto ec = platform::rename_no_replace_at(folder, temp, name)) return fail("保存同步图片", path, ec);
  if (batched) (void)storage::storage_defer_file_sync(conn, *fd, path);
  auto duplicated = platform::duplicate_fd(folder);
  UniqueFd folder_copy = duplicated ? std::move(*duplicated) : UniqueFd();
  if (!folder_copy || !storage::storage_defer_file_sync(conn, folder_copy, std::string()))
    if (auto ec = platform::sync_fd(folder)) return std::unexpected(io_error("保存同步图片", path, ec));
  return {};
}

}  // namespace

std::int64_t lan_apply_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

storage::RetentionPolicy lan_apply_retention(const storage::RetentionPolicy& retention, RecordKind kind, bool created) {
  storage::RetentionPolicy p = retention;
  if (!created || kind != RecordKind::kOcr) p.ocr.count_enabled = false;
  if (!created || kind != RecordKind::kPaste) p.paste.count_enabled = false;
  if (!created || kind != RecordKind::kPathRef) p.path_ref.count_enabled = false;
  return p;
}

RecordSnapshot sync_snapshot_of(const records::SyncRecordRow& row, std::string_view key_namespace) {
  RecordSnapshot s;
  if (row.ocr) {
    const auto& o = *row.ocr;
    s.kind = SyncRecordKind::kOcr;
    s.timestamp = o.timestamp_ms;
    SyncContent c{o.timestamp_ms, o.result, o.ocr_status, o.prompt_name, o.prompt_text, o.engine, o.model, {}};
    for (const auto& v : o.versions)
      c.versions.push_back(SyncVersion{v.id, v.result, v.prompt_name, v.prompt_text, v.timestamp_ms, v.engine, v.model});
    s.content = std::move(c);
    s.image_sha256 = row.asset_sha256;
    if (row.annotation) {
      SyncAnnotation a;
      a.document = row.annotation->document;
      a.rendered.sha256 = row.annotation->rendered_sha256.value_or("");
      a.source_width = static_cast<std::uint32_t>(row.annotation->source_width);
      a.source_height = static_cast<std::uint32_t>(row.annotation->source_height);
      s.annotation_sha256 = annotation_digest(a);
    }
  } else if (row.paste) {
    const auto& p = *row.paste;
    s.kind = p.kind == storage::PasteItemKind::kImage ? SyncRecordKind::kPasteImage : SyncRecordKind::kPasteText;
    s.timestamp = p.modified_at_ms;
    if (p.kind == storage::PasteItemKind::kImage) s.image_sha256 = row.asset_sha256;
    else s.text = p.text_content;
  } else if (row.path) {
    s.kind = SyncRecordKind::kPathFile;
    s.timestamp = row.path->created_at_ms;
    s.file = SyncFile{row.path->filename, static_cast<std::uint64_t>(row.path->byte_size), row.asset_sha256.value_or("")};
  }
  s.favorite = row.favorite;
  s.collected = row.collected;
  if (row.group)
    s.group = SyncGroup{row.group_wire_key.value_or(std::string(key_namespace) + ":" + row.group->id), row.group->name,
                        row.group->position, row.group->created_at_ms};
  s.tags = row.tag_names;
  s.note = row.note;
  s.pins = SyncPins{row.pin_history, row.pin_favorites, row.pin_archive};
  return s;
}

namespace {

// The group's value of a part: carried, or left out of a whole state (a created change), which
// says the group holds the empty value.
template <class T>
std::optional<T> groups_value(const std::optional<T>& carried, bool whole, T empty = T{}) {
  if (carried) return carried;
  if (whole) return empty;
  return std::nullopt;
}

// A part edited here meets the group's value: it stays over a different one (the baseline takes
// the group's value), and one whose value the change does not tell is sent again.
template <class T>
void meet(bool edited, const std::optional<T>& theirs, const T& local, T& baseline_part, T& groups_part, bool& kept,
          bool& resend) {
  if (!edited) return;
  if (!theirs) {
    resend = true;
    return;
  }
  if (*theirs == local) return;
  baseline_part = *theirs;
  groups_part = *theirs;
  kept = true;
}

}  // namespace

StorageResult<PartsMetAway> lan_parts_edited_away(storage::Connection& conn, RecordKind kind,
                                                  const records::SyncRecordRow& row, const SyncChange& change,
                                                  const ApplyContext& context, RecordSnapshot& baseline) {
  PartsMetAway met;
  if (!context.delivered_before_ms) return met;
  const std::int64_t mark = *context.delivered_before_ms;
  auto edits = storage::local_edits_read(conn, kind, row.id);
  if (!edits) return std::unexpected(edits.error());
  auto since = storage::local_edits_kept_since(conn);
  if (!since) return std::unexpected(since.error());
  const auto edited = [&](storage::EditedPart part) {
    auto e = edits->find(part);
    return e != edits->end() && e->second > mark;
  };
  // Edits kept only from after the mark (a store opened first by a version without them): the
  // note's own time is all there is to go by.
  const bool note_by_time = edits->empty() && (!*since || **since > mark) && row.note_updated_at_ms > mark;
  const RecordSnapshot local = sync_snapshot_of(row, context.local_peer_id);
  const ReceivedParts theirs = received_parts(change);
  const bool whole = change.created;
  UnsentParts& kept = met.parts;
  UnsentParts& again = met.resend;
  RecordSnapshot& groups = met.groups;
  using storage::EditedPart;
  meet(edited(EditedPart::kNote) || note_by_time, groups_value(theirs.note, whole), local.note, baseline.note,
       groups.note, kept.note, again.note);
  meet(edited(EditedPart::kTags), groups_value(theirs.tags, whole), local.tags, baseline.tags, groups.tags, kept.tags,
       again.tags);
  meet(edited(EditedPart::kFavorite), groups_value(theirs.favorite, whole), local.favorite, baseline.favorite,
       groups.favorite, kept.favorite, again.favorite);
  meet(edited(EditedPart::kPins), groups_value(theirs.pins, whole), local.pins, baseline.pins, groups.pins, kept.pins,
       again.pins);
  meet(edited(EditedPart::kGroup), groups_value(theirs.group, whole), local.group, baseline.group, groups.group,
       kept.group, again.group);
  // The text (a paste's with its time, an OCR record's with its versions); the text that lost
  // stays a version.
  if (kind == RecordKind::kPaste && local.text) {
    std::string their_text;
    meet(edited(EditedPart::kText), theirs.text, *local.text, their_text, their_text, kept.content, again.content);
    if (kept.content) baseline.text = groups.text = their_text;
  } else if (kind == RecordKind::kOcr && local.content) {
    SyncContent their_content;
    meet(edited(EditedPart::kText), theirs.content, *local.content, their_content, their_content, kept.content,
         again.content);
    if (kept.content) baseline.content = groups.content = their_content;
  }
  return met;
}

StorageResult<void> lan_keep_parts_met_away(storage::Connection& conn, RecordKind kind, const std::string& local_id,
                                            const PartsMetAway& met) {
  if (!met.any()) return {};
  if (met.parts.note && !met.groups.note.empty())
    if (auto kept = records::record_note_keep_version(conn, kind, local_id, met.groups.note); !kept) return kept;
  if (met.parts.content && met.groups.text)
    if (auto kept = records::sync_paste_text_version_keep(conn, local_id, *met.groups.text, lan_apply_now_ms()); !kept)
      return std::unexpected(kept.error());
  return records::lan_mark_records_changed(conn, kind, {local_id});
}

StorageResult<std::int64_t> lan_import_sync_image(storage::Connection& conn, const std::string& data_dir,
                                                  const std::string& sync_key, const SyncImageImport& r,
                                                  std::vector<std::string>& created_files) {
  std::string record_dir = r.directory + "/" + sha256_hex(sync_key);
  auto normal_dir = storage::normalize_managed_path(record_dir);
  if (!normal_dir) return std::unexpected(normal_dir.error());
  std::string name = r.sha256 + "." + r.extension;
  auto root = platform::open_folder_no_follow(data_dir);
  if (!root) return std::unexpected(io_error("解析同步数据目录", data_dir, root.error()));
  // One level at a time from the data directory, never through a link or a file.
  UniqueFd folder = std::move(*root);
  std::string walked = data_dir;
  for (const auto& part : split_path(*normal_dir)) {
    walked += "/" + part;
    auto next = platform::open_child_folder(folder.get(), part, true);
    if (!next) {
      if (next.error() == std::errc::too_many_symbolic_link_levels || next.error() == std::errc::not_a_directory)
        return std::unexpected(StorageError::invalid_data("同步图片目录不能经过符号链接或文件"));
      return std::unexpected(io_error("创建同步图片目录", walked, next.error()));
    }
    folder = std::move(*next);
  }
  std::string path = walked + "/" + name;
  auto exists = existing_matches(folder.get(), name, path, r);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    if (auto p = publish(conn, folder.get(), name, path, r); !p) return std::unexpected(p.error());
    created_files.push_back(path);
  }
  storage::AssetRegistration reg;
  reg.kind = r.kind;
  reg.content_sha256 = r.sha256;
  reg.media_type = r.media_type;
  reg.byte_size = static_cast<std::int64_t>(r.bytes.size());
  storage::AssetFileRegistration file;
  file.role = r.role;
  file.managed_path = *normal_dir + "/" + name;
  file.sha256 = r.sha256;
  file.byte_size = static_cast<std::int64_t>(r.bytes.size());
  reg.files.push_back(std::move(file));
  auto keys = storage::register_asset_by_sha256(conn, reg);
  if (!keys) return std::unexpected(keys.error());
  return storage::expect_single_asset_file(*keys);
}

StorageResult<std::int64_t> lan_import_ocr_image(storage::Connection& conn, const std::string& data_dir,
                                                 const std::string& sync_key, const VerifiedSyncImage& image,
                                                 bool rendered, std::vector<std::string>& created_files) {
  static constexpr storage::ReceivedImageFormat kFormats[] = {
      storage::ReceivedImageFormat::kPng, storage::ReceivedImageFormat::kJpeg, storage::ReceivedImageFormat::kTiff,
      storage::ReceivedImageFormat::kBmp};
  auto place = storage::lan_sync_image_placement(
      sync_key, kFormats[static_cast<int>(image.format)],
      rendered ? storage::ReceivedImageRole::kRenderedAnnotation : storage::ReceivedImageRole::kRecordImage);
  if (!place) return std::unexpected(place.error());
  return lan_import_sync_image(conn, data_dir, sync_key,
                               SyncImageImport{image.bytes, image.sha256, place->extension, place->media_type,
                                               place->kind, place->folder, place->name},
                               created_files);
}

LanResult<void> lan_apply_sync_batch(storage::StorageState& store) {
  if (auto r = storage::storage_sync_commits(store); !r) return lan_fail(lan_store_failure(r.error()));
  return {};
}

void lan_remove_created_files(const std::vector<std::string>& created_files) {
  for (const auto& path : created_files) (void)platform::remove_file(path);
}

std::size_t lan_sweep_unregistered_images(storage::StorageState& store) {
  auto data_dir = store.data_dir();
  if (!data_dir) return 0;
  static constexpr std::string_view kFolders[] = {"assets/lan-sync",           "assets/lan-transfer",
                                                  "assets/annotations/lan-sync", "assets/annotations/lan-transfer",
                                                  "assets/paste/lan-sync",     "assets/paste/lan-transfer"};
  auto root = platform::open_folder_no_follow(*data_dir);
  if (!root) return 0;
  std::size_t removed = 0;
  for (std::string_view base : kFolders) {
    UniqueFd folder;
    bool found = true;
    for (const auto& part : split_path(base)) {
      auto next = platform::open_child_folder(folder ? folder.get() : root->get(), part, false);
      if (!next) {
        found = false;
        break;
      }
      folder = std::move(*next);
    }
    if (!found) continue;
    auto records = platform::list_folder(folder.get());
    if (!records) continue;
    for (const auto& record_dir : *records) {
      auto inner = platform::open_child_folder(folder.get(), record_dir, false);
      if (!inner) continue;
      auto names = platform::list_folder(inner->get());
      if (!names) continue;
      for (const auto& name : *names) {
        auto facts = platform::entry_facts(inner->get(), name);
        if (!facts || facts->type != platform::EntryType::kFile) continue;
        bool stale_temp = name.starts_with(".sync-") && name.ends_with(".tmp");
        if (!stale_temp) {
          std::string managed = std::string(base) + "/" + record_dir + "/" + name;
          auto registered = records::record_read(store, [&](storage::Connection& conn) {
            return storage::asset_file_managed_path_exists(conn, managed);
          });
          if (!registered || *registered) continue;  // in doubt, keep the file
        }
        if (!platform::remove_file_at(inner->get(), name)) ++removed;
      }
    }
  }
  return removed;
}

// ---- organisation ----

namespace {

StorageResult<bool> write_note(storage::Connection& conn, RecordKind kind, const std::string& id, const std::string& text) {
  return storage::record_note_replace(conn, kind, id, text);
}

StorageResult<void> write_group(storage::Connection& conn, RecordKind kind, const std::string& id,
                                const std::optional<SyncGroup>& group) {
  if (!group) return records::sync_group_write(conn, kind, id, std::nullopt);
  auto mapped = records::sync_group_local_id(conn, kind, group->key);
  if (!mapped) return std::unexpected(mapped.error());
  // The same peer group lands in the same local group in every session.
  std::string local = mapped->value_or("lan-auto-group-" + sha256_hex(std::string(storage::record_kind_text(kind)) +
                                                                      ":" + group->key));
  auto others = records::sync_group_other_members(conn, kind, id, local);
  if (!others) return std::unexpected(others.error());
  if (*others > 999) return std::unexpected(StorageError::invalid_data("image_group_too_large"));
  if (auto r = records::sync_group_key_remember(conn, kind, local, group->key); !r) return r;
  return records::sync_group_write(conn, kind, id,
                                   records::SyncMembership{local, group->name, group->position, group->created_at_ms});
}

}  // namespace

StorageResult<bool> lan_apply_groups_and_tags(storage::Connection& conn, RecordKind kind, const std::string& local_id,
                                              const std::optional<SyncOrganization>& organization,
                                              const MergePlan& plan) {
  if (!organization) return false;
  if (auto v = validate_sync_organization(*organization); !v) return std::unexpected(v.error());
  const SyncOrganization& o = *organization;
  bool changed = false;
  if (o.note && part_decision_is_conflict(plan.note)) {
    // Both devices edited the note since the baseline: the one that lost stays a version here.
    std::optional<std::string> losing = *o.note;
    if (plan.note == PartDecision::kConflictRemoteWins) {
      auto held = records::record_note_content_read(conn, kind, local_id);
      if (!held) return std::unexpected(held.error());
      losing = *held;
    }
    if (losing)
      if (auto r = records::record_note_keep_version(conn, kind, local_id, *losing); !r) return std::unexpected(r.error());
  }
  if (o.note && part_decision_writes(plan.note)) {
    auto c = write_note(conn, kind, local_id, *o.note);
    if (!c) return std::unexpected(c.error());
    changed |= *c;
  }
  if (o.group && part_decision_writes(plan.group)) {
    if (auto r = write_group(conn, kind, local_id, o.group->set); !r) return std::unexpected(r.error());
    changed = true;
  }
  if (o.tags && part_decision_writes(plan.tags)) {
    if (auto r = records::sync_tags_replace(conn, kind, local_id, *o.tags); !r) return std::unexpected(r.error());
    changed = true;
  }
  if (o.pins) {
    struct Pin {
      const char* scope;
      bool value;
      PartDecision decision;
    };
    const Pin pins[] = {{"history", o.pins->history, plan.pin_history},
                        {"favorites", o.pins->favorites, plan.pin_favorites},
                        {"archive", o.pins->archive, plan.pin_archive}};
    for (const auto& p : pins) {
      if (!part_decision_writes(p.decision)) continue;
      if (p.value && std::string_view(p.scope) == "favorites") {
        // Only a favourite is pinned on the favourites page: the pin is skipped, no error.
        auto favourite = records::sync_record_is_favorite(conn, kind, local_id);
        if (!favourite) return std::unexpected(favourite.error());
        if (!*favourite) continue;
      }
      auto r = storage::record_pin_set(conn, storage::record_kind_text(kind), p.scope, local_id, p.value);
      if (!r) return std::unexpected(r.error());
      changed = true;
    }
  }
  return changed;
}

StorageResult<void> lan_mark_sync_received(storage::Connection& conn, RecordKind kind, const std::string& local_id) {
  return records::sync_mark_set(conn, kind, local_id, records::SyncMark::kSyncReceived);
}

StorageResult<void> lan_mark_transfer_received(storage::Connection& conn, RecordKind kind,
                                               const std::string& local_id) {
  if (auto r = lan_mark_sync_received(conn, kind, local_id); !r) return r;
  return records::sync_mark_set(conn, kind, local_id, records::SyncMark::kTransferReceived);
}

StorageResult<void> lan_apply_transfer_group(storage::Connection& conn, const SyncChange& change, RecordKind kind,
                                             const std::string& local_id) {
  if (!change.group) return {};
  if (auto v = validate_transfer_group(*change.group); !v) return v;
  std::size_t colon = change.key.find(':');
  if (!change.created || colon == std::string::npos || change.key.size() - colon - 1 < 9 ||
      change.key.compare(colon + 1, 9, "transfer-") != 0)
    return std::unexpected(StorageError::invalid_data("SYNC_INVALID_DATA"));
  const TransferGroup& g = *change.group;
  std::string group_id = "lan-group-" + sha256_hex(change.key.substr(0, colon) + ":" + g.id + ":" + g.source_id + ":" +
                                                   std::string(storage::record_kind_debug(kind)));
  return records::sync_transfer_group_join(conn, kind, local_id,
                                           records::SyncTransferGroup{group_id, g.name, g.position, g.created_at_ms,
                                                                      g.count});
}

}  // namespace tessmark::lan_sync
