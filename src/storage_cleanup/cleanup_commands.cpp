// The four commands of the cleanup list: query a page of the inventory, preview one file,
// delete chosen files (each proven again, its rows purged, then collected at once), and clear
// the rows of files proven missing. Cleanup reads share a lock; deletes and clears hold it alone.
#include <fstream>
#include <shared_mutex>
#include <unordered_map>

#include <opencv2/imgproc.hpp>

#include "commands/commands.h"
#include "image_codec/image_codec.h"
#include "record_tags/record_tags.h"
#include "records/record_maintenance.h"
#include "records/records.h"
#include "storage/assets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "storage_cleanup/cleanup_internal.h"
#include "storage_cleanup/storage_cleanup.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/result.h"
#include "support/text.h"

namespace tessmark::storage_cleanup {

// Serves the cleanup list. Queries, previews and deletions each build the inventory anew, while
// clearing scans the references again for each entry. Callers name a file by its id together with
// a token, and the token is checked again before the file is shown or removed, so a choice made
// from an outdated list is refused. Deleting and clearing work one file at a time and collect
// failures per id, so one refusal does not stop the others. The command functions at the end only
// decode arguments and pass the work on.
struct Selection {
  std::int64_t id = 0;
  std::string token;
};

// Defaults select everything: an empty search and no kind match all items, no cursor starts at the
// first item, and no limit means pages of 100.
struct CleanupQuery {
  std::string search;
  std::optional<std::string> kind;
  // An exclusive upper bound on ids: the page continues with items whose id is below it.
  std::optional<std::int64_t> cursor;
  std::optional<std::uint64_t> limit;
};

}  // namespace tessmark::storage_cleanup

namespace tessmark::commands {

// Accepts an object with id and token, or an array with exactly these two in that order. Other
// keys in an object are ignored.
template <>
struct Decoder<storage_cleanup::Selection> {
  static std::expected<storage_cleanup::Selection, std::string> decode(const Json& v) {
    storage_cleanup::Selection s;
    const Json* id = nullptr;
    const Json* token = nullptr;
    if (v.is_array()) {
      if (v.size() != 2) return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct Selection with 2 elements");
      id = &v[0];
      token = &v[1];
    } else if (v.is_object()) {
      // Presence is tested before the lookups below, and id first, so an object with neither field
      // reports id.
      if (!v.contains("id")) return std::unexpected("missing field `id`");
      if (!v.contains("token")) return std::unexpected("missing field `token`");
      id = &v["id"];
      token = &v["token"];
    } else {
      return std::unexpected("invalid type: " + json_type_name(v) + ", expected struct Selection");
    }
    auto i = decode_json<std::int64_t>(*id);
    if (!i) return std::unexpected(i.error());
    auto t = decode_json<std::string>(*token);
    if (!t) return std::unexpected(t.error());
    s.id = *i;
    s.token = *t;
    return s;
  }
};

// Accepts an object in which each field may be absent, or an array of exactly four values in the
// order search, kind, cursor, limit. A null kind, cursor or limit counts as absent.
template <>
struct Decoder<storage_cleanup::CleanupQuery> {
  static std::expected<storage_cleanup::CleanupQuery, std::string> decode(const Json& v) {
    storage_cleanup::CleanupQuery q;
    const Json null_value = nullptr;
    // Gives one view of both shapes: by position in an array, by key in an object, and null when
    // the field is absent. It is called only after the shape check below has passed.
    auto field = [&](const char* key, std::size_t index) -> const Json* {
      if (v.is_array()) return index < v.size() ? &v[index] : nullptr;
      auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    };
    if (!v.is_object() && !(v.is_array() && v.size() == 4))
      return std::unexpected("invalid type: " + json_type_name(v) + ", expected struct Query");
    if (const Json* s = field("search", 0)) {
      auto t = decode_json<std::string>(*s);
      if (!t) return std::unexpected(t.error());
      q.search = *t;
    }
    if (const Json* k = field("kind", 1); k && !k->is_null()) {
      auto t = decode_json<std::string>(*k);
      if (!t) return std::unexpected(t.error());
      q.kind = *t;
    }
    if (const Json* c = field("cursor", 2); c && !c->is_null()) {
      auto n = decode_json<std::int64_t>(*c);
      if (!n) return std::unexpected(n.error());
      q.cursor = *n;
    }
    if (const Json* l = field("limit", 3); l && !l->is_null()) {
      auto n = decode_json<std::uint64_t>(*l);
      if (!n) return std::unexpected(n.error());
      q.limit = *n;
    }
    return q;
  }
};

}  // namespace tessmark::commands

namespace tessmark::storage_cleanup {

namespace {

using commands::CommandResult;
using commands::Invocation;
using storage::StorageError;

// Applies to the list as received, so repeated ids count toward it.
constexpr std::size_t kMaxSelections = 1000;
// Subtracted from the current time to form the cutoff handed to the record purge: at 100000 ms the
// cutoff is 95000.
constexpr std::int64_t kGraceMs = 5000;
constexpr std::size_t kTextPreviewBytes = 262'144;
// Compared with width times height times four. An 8192 by 4096 image comes to exactly this value
// and still passes.
constexpr std::uint64_t kPreviewDecodeLimit = 134'217'728;
constexpr int kThumbBound = 1400;

// Cleanup reads run side by side; a delete or clear runs alone.
std::shared_mutex& cleanup_lock() {
  static std::shared_mutex lock;
  return lock;
}

// Returns the error wrapped for any StorageResult type, so functions with different results can
// all return it directly.
std::unexpected<StorageError> invalid(const char* text) { return std::unexpected(StorageError::invalid_data(text)); }

Json item_json(const CleanupFileItem& i) {
  return Json{{"id", i.id},     {"token", i.token}, {"name", i.name},          {"path", i.path}, {"kind", i.kind},
              {"size", i.size}, {"modifiedAt", i.modified_at}, {"retained", i.retained}, {"retry", i.retry}};
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Absent name, path and token appear as null, whereas clearBlockedReason is left out altogether
// when there is none.
Json skipped_json(const CleanupUnavailableFile& s) {
  Json out{{"id", s.id},
           {"name", optional_text(s.name)},
           {"path", optional_text(s.path)},
           {"reason", std::string(unavailable_reason_text(s.reason))},
           {"token", optional_text(s.token)}};
  if (s.clear_blocked_reason) out["clearBlockedReason"] = *s.clear_blocked_reason;
  return out;
}

std::string lower_unicode(std::string_view text) {
  // Search is case-blind for ASCII and the common Latin letters a path holds.
  return ascii_lower(text);
}

// Filters the whole inventory, then cuts one page from the matches. Total count and total bytes
// cover all matches, whatever the cursor and limit.
StorageResult<Json> query_page(storage::StorageState& state, const CleanupQuery& q) {
  std::shared_lock hold(cleanup_lock());
  auto inventory = cleanup_inventory(state);
  if (!inventory) return std::unexpected(inventory.error());
  const std::string needle = lower_unicode(trim_unicode_white_space(q.search));
  // Points into the inventory, which has to stay alive and unchanged until the items are turned
  // into JSON.
  std::vector<const CleanupFileItem*> matching;
  std::uint64_t total_bytes = 0;
  for (const auto& item : inventory->items) {
    if (q.kind && *q.kind != "all" && item.kind != *q.kind) continue;
    // The search looks at the full path, so a directory name matches too.
    if (!needle.empty() && lower_unicode(item.path).find(needle) == std::string::npos) continue;
    matching.push_back(&item);
    total_bytes += item.size;
  }
  std::uint64_t page = q.limit.value_or(100);
  // A limit of 0 becomes 1 and 50000 becomes 10000, so a page that has matches left is not empty.
  page = std::clamp<std::uint64_t>(page, 1, 10000);
  Json items = Json::array();
  Json next = nullptr;
  std::vector<const CleanupFileItem*> taken;
  for (const auto* item : matching) {
    // Paging needs the inventory in descending id order; in another order, items could be skipped
    // or repeated between pages.
    if (q.cursor && item->id >= *q.cursor) continue;
    taken.push_back(item);
    // Takes one item more than the page to learn whether another page follows. With limit 2 and
    // ids 9, 7, 4, all three are taken, 4 is dropped again and the cursor becomes 7; the next page
    // then starts at 4.
    if (taken.size() == page + 1) break;
  }
  if (taken.size() == page + 1) {
    taken.pop_back();
    next = taken.back()->id;
  }
  for (const auto* item : taken) items.push_back(item_json(*item));
  Json skipped = Json::array();
  // The skipped files are neither filtered nor paged; each page carries the full list.
  for (const auto& s : inventory->skipped) skipped.push_back(skipped_json(s));
  return Json{{"items", items},          {"total", matching.size()},         {"totalBytes", total_bytes},
              {"nextCursor", next},      {"unavailable", inventory->unavailable}, {"skipped", skipped}};
}

// The pointer refers into the inventory passed in and is valid only as long as that is; null means
// the id is not listed.
const CleanupFileItem* find_item(const CleanupInventory& inventory, std::int64_t id) {
  for (const auto& item : inventory.items)
    if (item.id == id) return &item;
  return nullptr;
}

// Looks for the dot in the last path component only: "a.d/file" has no extension, "x.tar.GZ" gives
// "gz" and ".png" gives "png".
std::string extension_of(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : ascii_lower(name.substr(dot + 1));
}

// The format the extension names, as the codec's header probe spells it; empty: none we decode.
std::string format_for_extension(const std::string& ext) {
  static const std::unordered_map<std::string, std::string> kFormats = {
      {"png", "PNG"},  {"jpg", "JPEG"}, {"jpeg", "JPEG"}, {"gif", "GIF"}, {"bmp", "BMP"},
      {"tif", "TIFF"}, {"tiff", "TIFF"}, {"webp", "WebP"}, {"ico", "ICO"}};
  auto it = kFormats.find(ext);
  return it == kFormats.end() ? "" : it->second;
}

// Turns an image file into a PNG data URL whose longer side is 1400 pixels. Apart from a file that
// cannot be opened, each refusal uses the same unsupported code.
StorageResult<std::string> image_preview(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return storage::storage_fail(StorageError::io("读取清理图片", path, std::error_code(errno, std::generic_category())));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  const std::string wanted = format_for_extension(extension_of(path));
  const auto header = image_codec::probe_image_header(span);
  // The name and the content must agree, so a PNG named .jpg is refused. The test for an empty
  // name format comes first, as an unrecognized header could otherwise equal it.
  if (wanted.empty() || header.format != wanted) return invalid("CLEANUP_PREVIEW_UNSUPPORTED");
  // Weighs the size given in the header before decoding allocates the pixels. When the header
  // yields no size, the decision is left to the decoder.
  if (auto size = image_codec::image_header_size(span); size && size->width * size->height * 4 > kPreviewDecodeLimit)
    return invalid("CLEANUP_PREVIEW_UNSUPPORTED");
  auto decoded = image_codec::decode_image(span);
  if (!decoded || decoded->pixels.empty()) return invalid("CLEANUP_PREVIEW_UNSUPPORTED");
  const cv::Mat& src = decoded->pixels;
  // The smaller ratio makes both sides fit: 2800 by 700 gives 0.5 and 2, so the result is 1400 by
  // 350. Smaller images are enlarged: 700 by 350 becomes 1400 by 700.
  const double factor = std::min(double(kThumbBound) / src.cols, double(kThumbBound) / src.rows);
  // Very narrow images would round to zero, which resize does not accept: 14000 by 3 scales to
  // 1400 by 0.3, and the height is raised to 1.
  const int w = std::max(1, int(std::lround(src.cols * factor)));
  const int h = std::max(1, int(std::lround(src.rows * factor)));
  cv::Mat thumb;
  // Area averaging avoids moiré when shrinking; linear interpolation suits enlargement.
  cv::resize(src, thumb, cv::Size(w, h), 0, 0, factor < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
  auto png = image_codec::encode_png(thumb);
  if (!png) return invalid("CLEANUP_PREVIEW_UNSUPPORTED");
  return "data:image/png;base64," + base64_encode(*png);
}

// Shows a file only if it is still in a freshly built inventory and its token verifies, all under
// the shared lock, so no delete or clear runs in between.
StorageResult<Json> preview(storage::StorageState& state, const Selection& selection) {
  std::shared_lock hold(cleanup_lock());
  auto inventory = cleanup_inventory(state);
  if (!inventory) return std::unexpected(inventory.error());
  const CleanupFileItem* item = find_item(*inventory, selection.id);
  if (!item) return invalid("CLEANUP_FILE_IN_USE");
  if (auto v = verify_cleanup_file(state, *item, selection.token); !v) return std::unexpected(v.error());
  // A kind other than image or text gets this reply unchanged, with both previews null.
  Json reply{{"kind", item->kind}, {"text", nullptr}, {"imageUrl", nullptr}, {"truncated", false}};
  if (item->kind == "image") {
    auto url = image_preview(item->path);
    if (!url) return std::unexpected(url.error());
    reply["imageUrl"] = *url;
  } else if (item->kind == "text") {
    std::ifstream in(item->path, std::ios::binary);
    if (!in)
      return storage::storage_fail(
          StorageError::io("读取清理文件预览", item->path, std::error_code(errno, std::generic_category())));
    // One byte beyond the limit reveals truncation: a file of 262144 bytes is complete, one of
    // 262145 is cut.
    std::string bytes(kTextPreviewBytes + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer sets the end and fail bits, which is normal here; only the
    // bad bit means a read error.
    if (in.bad())
      return storage::storage_fail(
          StorageError::io("读取清理文件预览", item->path, std::error_code(errno, std::generic_category())));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    reply["truncated"] = bytes.size() > kTextPreviewBytes;
    if (bytes.size() > kTextPreviewBytes) bytes.resize(kTextPreviewBytes);
    // The cut is made by bytes and can split a multi-byte character, so the text is converted
    // after it.
    reply["text"] = utf8_lossy(bytes);
  }
  return reply;
}

std::expected<std::vector<Selection>, Json> selections_arg(Invocation& inv) {
  return inv.arg<std::vector<Selection>>("selections");
}

StorageResult<void> check_selection_count(const std::vector<Selection>& selections) {
  if (selections.empty() || selections.size() > kMaxSelections) return invalid("CLEANUP_INVALID_SELECTION");
  return {};
}

// Purges, un-retains and queues one file inside one write transaction.
StorageResult<void> release_for_deletion(storage::StorageState& state, std::int64_t id, std::int64_t now) {
  return records::record_write_transaction(state, [&](storage::Connection& conn) -> StorageResult<void> {
    // This purge and the annotation delete precede the reference count, so it sees only what
    // remains after them.
    if (auto r = records::purge_deleted_ocr_records_of_image(conn, id, now - kGraceMs); !r) return r;
    auto d = conn.prepare("DELETE FROM annotation_documents WHERE source_asset_file_pk = ?1 OR rendered_asset_file_pk = ?1");
    if (!d) return std::unexpected(d.error());
    if (auto b = d->bind(1, id); !b) return b;
    if (auto r = d->run(); !r) return std::unexpected(r.error());
    auto refs = storage::asset_file_reference_count(conn, id);
    if (!refs) return std::unexpected(refs.error());
    // Something still refers to the file, so the callback ends in an error before retention is
    // cleared or the file is queued.
    if (*refs > 0) return invalid("CLEANUP_FILE_IN_USE");
    auto u = conn.prepare("UPDATE asset_files SET retained_at_ms = NULL, retained_reason = NULL WHERE asset_file_pk = ?1");
    if (!u) return std::unexpected(u.error());
    if (auto b = u->bind(1, id); !b) return b;
    if (auto r = u->run(); !r) return std::unexpected(r.error());
    // Queued only after the count was zero and the retention mark was removed.
    auto queued = storage::asset_gc_enqueue(conn, id, now, now);
    if (!queued) return std::unexpected(queued.error());
    return {};
  });
}

// Each file passes through token check, release and immediate collection, and counts as deleted
// only when the collector names it. Files finished earlier stay deleted when a later one fails.
StorageResult<Json> delete_files(storage::StorageState& state, const std::vector<Selection>& selections) {
  std::unique_lock hold(cleanup_lock());
  if (auto c = check_selection_count(selections); !c) return std::unexpected(c.error());
  auto inventory = cleanup_inventory(state);
  if (!inventory) return std::unexpected(inventory.error());
  // Points into the inventory, which is not modified while the loop runs.
  std::unordered_map<std::int64_t, const CleanupFileItem*> index;
  for (const auto& item : inventory->items) index.emplace(item.id, &item);
  std::unordered_set<std::int64_t> seen;
  Json deleted = Json::array(), failures = Json::array();
  std::uint64_t deleted_bytes = 0;
  for (const Selection& s : selections) {
    // A repeated id is passed over silently, so it shows up once in the answer, as deleted or as
    // failed.
    if (!seen.insert(s.id).second) continue;
    auto fail = [&](const StorageError& e) { failures.push_back(Json{{"id", s.id}, {"message", e.display()}}); };
    auto it = index.find(s.id);
    if (it == index.end()) {
      fail(StorageError::invalid_data("CLEANUP_FILE_IN_USE"));
      continue;
    }
    if (auto v = verify_cleanup_file(state, *it->second, s.token); !v) {
      fail(v.error());
      continue;
    }
    if (auto r = release_for_deletion(state, s.id, unix_now_ms()); !r) {
      fail(r.error());
      continue;
    }
    // Runs after the release has finished, so a failure here does not undo it: the rows are purged
    // and the file stays queued.
    auto report = collect_asset_files_now(state, {s.id});
    if (!report) {
      fail(report.error());
      continue;
    }
    if (!report->failures.empty()) {
      fail(StorageError::invalid_data(report->failures.front().error));
      continue;
    }
    // The collector can report neither a failure nor a deletion for the file; that counts as still
    // in use.
    if (std::find(report->files_deleted.begin(), report->files_deleted.end(), s.id) == report->files_deleted.end()) {
      fail(StorageError::invalid_data("CLEANUP_FILE_IN_USE"));
      continue;
    }
    deleted.push_back(s.id);
    deleted_bytes += it->second->size;
  }
  return Json{{"deletedIds", deleted}, {"deletedBytes", deleted_bytes}, {"failures", failures}};
}

// Removes the row of one file that is gone from disk. The scan, both disk checks and the deletes
// share one write transaction, so they rest on the same database state.
StorageResult<void> clear_one(storage::StorageState& state, const std::string& data_dir, const Selection& s) {
  return records::record_write_transaction(state, [&](storage::Connection& conn) -> StorageResult<void> {
    const std::int64_t now = unix_now_ms();
    auto scan = cleanup_reference_scan(conn, data_dir, now);
    if (!scan) return std::unexpected(scan.error());
    const CleanupFileRow* row = nullptr;
    for (const auto& f : scan->files)
      if (f.asset_file_pk == s.id) row = &f;
    if (!row) return invalid("CLEANUP_MISSING_ENTRY_CHANGED");
    // The entry must be held and have no reference or annotation; failing any one of the three
    // refuses it.
    if (scan->referenced.contains(s.id) || !scan->held.contains(s.id) || scan->annotation_files.contains(s.id))
      return invalid("CLEANUP_MISSING_ENTRY_IN_USE");
    auto first = check_missing_cleanup_entry(data_dir, *row);
    if (!first) return std::unexpected(first.error().error);
    if (first->token != s.token) return invalid("CLEANUP_MISSING_ENTRY_CHANGED");
    if (auto r = records::purge_deleted_ocr_records_of_image(conn, s.id, now - kGraceMs); !r) return r;
    auto refs = storage::asset_file_reference_count(conn, s.id);
    if (!refs) return std::unexpected(refs.error());
    if (*refs > 0) return invalid("CLEANUP_MISSING_ENTRY_IN_USE");
    // Checked a second time after the purge, right before the delete, so a file that has
    // reappeared or changed in the meantime keeps its row.
    auto second = check_missing_cleanup_entry(data_dir, *row);
    if (!second) return std::unexpected(second.error().error);
    if (second->token != s.token) return invalid("CLEANUP_MISSING_ENTRY_CHANGED");
    // The file row goes before the asset, because the next statement tests whether the asset has
    // files left. An asset with two files survives the first clearing and goes with the second.
    auto d = conn.prepare("DELETE FROM asset_files WHERE asset_file_pk = ?1");
    if (!d) return std::unexpected(d.error());
    if (auto b = d->bind(1, s.id); !b) return b;
    if (auto r = d->run(); !r) return std::unexpected(r.error());
    auto a = conn.prepare(
        "DELETE FROM assets WHERE asset_pk = ?1 AND NOT EXISTS(SELECT 1 FROM asset_files WHERE asset_pk = ?1)");
    if (!a) return std::unexpected(a.error());
    // row points into the scan result and not into the table, so it can still be read after the
    // file row is deleted.
    if (auto b = a->bind(1, row->asset_pk); !b) return b;
    if (auto r = a->run(); !r) return std::unexpected(r.error());
    return {};
  });
}

StorageResult<Json> clear_missing(storage::StorageState& state, const std::vector<Selection>& selections) {
  std::unique_lock hold(cleanup_lock());
  if (auto c = check_selection_count(selections); !c) return std::unexpected(c.error());
  auto dir = state.data_dir();
  // Whether a file is gone can only be judged against a known data directory, so without one the
  // whole request is refused.
  if (!dir || dir->empty()) return invalid("CLEANUP_STORAGE_UNAVAILABLE");
  std::unordered_set<std::int64_t> seen;
  Json cleared = Json::array(), failures = Json::array();
  for (const Selection& s : selections) {
    if (!seen.insert(s.id).second) continue;
    // Each entry gets its own transaction, so a refused one does not undo those already cleared.
    if (auto r = clear_one(state, *dir, s); !r)
      failures.push_back(Json{{"id", s.id}, {"message", r.error().display()}});
    else
      cleared.push_back(s.id);
  }
  return Json{{"clearedIds", cleared}, {"failures", failures}};
}

CommandResult query_cleanup_files(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(query, inv.arg<CleanupQuery>("query"));
  // A query field given twice is refused here, since the decoded value no longer shows the
  // repetition.
  if (auto repeated = inv.repeated_field("query"))
    return std::unexpected(Json("invalid args `query` for command `" + inv.command() + "`: " + *repeated));
  return record_tags::answer_store(inv, "cleanup_query", [&] { return query_page(*store, query); });
}

CommandResult preview_cleanup_file(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(selection, inv.arg<Selection>("selection"));
  return record_tags::answer_store(inv, "cleanup_preview", [&] { return preview(*store, selection); });
}

CommandResult delete_cleanup_files(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(selections, selections_arg(inv));
  return record_tags::answer_store(inv, "cleanup_delete", [&] { return delete_files(*store, selections); });
}

CommandResult clear_missing_cleanup_entries(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(selections, selections_arg(inv));
  return record_tags::answer_store(inv, "cleanup_clear_missing", [&] { return clear_missing(*store, selections); });
}

}  // namespace

// Stops at the first command that cannot be registered, leaving the earlier ones registered, and
// ends with the clipboard cleanup commands.
Result<void> register_storage_cleanup_commands(commands::Dispatcher& dispatcher) {
  const commands::CommandOptions storage_task{true};
  // The first pair spells out its type and the others convert to it; a new command needs only
  // another name and function here.
  for (auto [name, body] : {std::pair<const char*, commands::Body>{"query_cleanup_files", query_cleanup_files},
                            {"preview_cleanup_file", preview_cleanup_file},
                            {"delete_cleanup_files", delete_cleanup_files},
                            {"clear_missing_cleanup_entries", clear_missing_cleanup_entries}})
    if (auto r = commands::register_command(dispatcher, name, body, storage_task); !r) return r;
  return register_clipboard_cleanup_commands(dispatcher);
}

}  // namespace tessmark::storage_cleanup
