// Recovery of interrupted OCR image saves: a PNG in "assets/ocr" that no record
// references becomes an OCR record with an empty text. A file queued for collection
// is not recovered (it was deleted on purpose), and one failing file is reported and
// skipped so that it never blocks the others; it is tried again at the next start.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <unordered_set>

#include "ocr_images/ocr_images.h"
#include "platform/file_facts.h"
#include "records/record_lists.h"
#include "records/record_writers.h"
#include "records/records.h"
#include "startup/startup.h"
#include "storage/assets.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::startup {
namespace {

namespace fs = std::filesystem;
using storage::StorageError;
using storage::StorageResult;

// Two start-up passes walk one asset folder each, list its files in sorted order and bring the
// store in line with what lies on disk. The OCR pass turns an unreferenced image into a record;
// the paste pass only registers an unknown file and hands it to the collector. Both turn each file
// into a managed path relative to the canonical data directory, because the store's rows are
// matched by that text. An error while listing ends the pass, but an error in one file becomes a
// line in the report and the loop goes on.
constexpr std::int64_t kYear2000Ms = 946'684'800'000;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kGcGraceMs = 604'800'000;  // as the start-up collection queues unreferenced files

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The dot must not come first, so "shot.PNG" passes while a file named just ".png" has no
// extension here and is left out.
bool has_png_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = name.substr(dot + 1);
  return ext.size() == 3 && ascii_lower(ext) == "png";
}

// Appends every file below `dir` whose name `wanted` accepts; links are never followed.
template <class Wanted>
StorageResult<void> scan_pending(const fs::path& dir, std::vector<fs::path>& out, const Wanted& wanted) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(StorageError::io("扫描待恢复 OCR 图片目录", dir.string(), ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(StorageError::io("读取待恢复 OCR 图片目录项", dir.string(), ec));
    // The status is that of the entry itself, not of a link's target, so a link back to a parent
    // folder cannot make the recursion endless. An entry whose status cannot be read is passed
    // over in the same way.
    const auto status = it->symlink_status(ec);
    if (ec || fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      if (auto r = scan_pending(it->path(), out, wanted); !r) return r;
      continue;
    }
    // The filter sees the bare file name only; folders are entered whatever their names are.
    const std::string name = it->path().filename().string();
    if (wanted(name)) out.push_back(it->path());  // the checked read refuses what is not a file
  }
  return {};
}

// What the store knows about one managed path. has_record or queued_for_gc ends the recovery of
// the file; reusable_file is the key of a registration that a new record can point to, empty when
// there is none.
struct PathFacts {
  bool has_record = false;
  bool queued_for_gc = false;
  std::optional<std::int64_t> reusable_file;
};

// Runs all three lookups under one hold of the connection lock, which ends on return, before the
// caller registers or writes anything. The first failing query ends the lookup, so a failure is
// never mistaken for "not found".
StorageResult<PathFacts> path_facts(storage::StorageState& store, const std::string& managed) {
  auto guard = storage::storage_lock_connection(store);
  if (!guard) return std::unexpected(guard.error());
  storage::Connection& conn = guard->connection();
  PathFacts facts;
  auto record = records::ocr_record_shows_managed_file(conn, managed);
  if (!record) return std::unexpected(record.error());
  facts.has_record = *record;
  auto queued = conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM asset_gc_queue WHERE managed_path = ?1)", managed);
  if (!queued) return std::unexpected(queued.error());
  facts.queued_for_gc = *queued;
  // Takes the newest registration of this path that is present, is an OCR image and is not queued
  // itself. Reusing it keeps an image that was registered before its save broke off from being
  // registered again.
  auto reusable = conn.query_row(
      "SELECT f.asset_file_pk FROM asset_files f JOIN assets a ON a.asset_pk = f.asset_pk "
      "WHERE f.managed_path = ?1 AND f.is_present = 1 AND a.kind = 'ocr_image' "
      "AND NOT EXISTS(SELECT 1 FROM asset_gc_queue q WHERE q.asset_file_pk = f.asset_file_pk) "
      "ORDER BY f.asset_file_pk DESC LIMIT 1",
      [](const storage::Row& r) { return r.get_i64(0); }, managed);
  if (!reusable) return std::unexpected(reusable.error());
  facts.reusable_file = *reusable;
  return facts;
}

// Prefers the wanted ID, then tries numbered ones built from the file key. With key 42 and "shot"
// taken, the candidates run from "recovered-42-0" to "recovered-42-9999"; when all of them are
// taken, the file fails with an integrity error. A failed lookup is returned at once and does not
// count as a free ID.
StorageResult<std::string> free_record_id(storage::StorageState& store, const std::string& wanted, std::int64_t key,
                                          const std::string& path) {
  auto guard = storage::storage_lock_connection(store);
  if (!guard) return std::unexpected(guard.error());
  auto taken = [&](const std::string& id) {
    return records::ocr_record_id_taken(guard->connection(), id);
  };
  auto first = taken(wanted);
  if (!first) return std::unexpected(first.error());
  if (!*first) return wanted;
  for (int n = 0; n <= 9999; ++n) {
    const std::string candidate = "recovered-" + std::to_string(key) + "-" + std::to_string(n);
    auto t = taken(candidate);
    if (!t) return std::unexpected(t.error());
    if (!*t) return candidate;
  }
  return std::unexpected(StorageError::integrity("无法为恢复的 OCR 图片生成唯一记录 ID：" + path));
}

// The canonical path of a file found below the data directory, and its managed path.
StorageResult<std::pair<fs::path, std::string>> managed_of(const fs::path& data_dir, const fs::path& file,
                                                           const std::string& what) {
  std::error_code ec;
  // Symbolic links are resolved before the containment test, so a file reached through a linked
  // folder is judged by where it really lies.
  const fs::path canonical = fs::canonical(file, ec);
  if (ec) return std::unexpected(StorageError::io("解析" + what, file.string(), ec));
  // This compares path text only, so data_dir must already be canonical, as both callers' callers
  // make it. With /d as data_dir, /d/assets/ocr/a.png gives assets/ocr/a.png, and /e/a.png gives
  // ../e/a.png, which the next check refuses.
  const fs::path relative = canonical.lexically_relative(data_dir);
  if (relative.empty() || *relative.begin() == "..")
    return std::unexpected(StorageError::integrity(what + "逃逸数据目录：" + file.string()));
  auto managed = storage::normalize_managed_path(relative.generic_string());
  if (!managed) return std::unexpected(managed.error());
  return std::pair{canonical, *managed};
}

// Gives true when a record was written, false when the file is to be left alone, and an error when
// a step failed. The steps depend on each other: the file key is needed for the fallback ID, and
// both are needed for the record.
StorageResult<bool> recover_one(storage::StorageState& store, const fs::path& data_dir, const fs::path& image) {
  auto found = managed_of(data_dir, image, "待恢复 OCR 图片");
  if (!found) return std::unexpected(found.error());
  const auto& [canonical, managed] = *found;

  auto facts = path_facts(store, managed);
  if (!facts) return std::unexpected(facts.error());
  // Queued for collection: deleted on purpose (or on its way out); never brought back.
  if (facts->has_record || facts->queued_for_gc) return false;

  // The key of the asset file row the record will show. Registration is a step of its own, ahead
  // of the record's transaction.
  std::int64_t key = 0;
  if (facts->reusable_file) {
    key = *facts->reusable_file;
  } else {
    auto registered = ocr_images::register_ocr_image_asset(store, canonical.string(), "ocr_image");
    if (!registered) return std::unexpected(registered.error());
    key = *registered;
  }

  const std::string file_name = image.filename().string();
  const std::string stem = image.stem().string();
  const std::int64_t now = now_ms();
  std::int64_t captured = 0;
  // A plausible time in the name wins over the file's modification time, which a copy or a restore
  // may have changed.
  if (auto t = capture_time_from_name(stem, now)) {
    captured = *t;
  } else {
    auto st = platform::path_facts(image.string(), true);
    if (!st) return std::unexpected(StorageError::io("读取待恢复 OCR 图片元数据", image.string(), st.error()));
    // Seconds and nanoseconds become milliseconds: 1700000000 s and 250000000 ns give
    // 1700000000250. A time before 1970 is replaced by the current time.
    captured = st->modified_sec < 0 ? now : st->modified_sec * 1000 + st->modified_nsec / 1'000'000;
  }

  std::string wanted = stem;
  // A stem that is not valid UTF-8, or holds nothing but white space, cannot serve as an ID; key
  // 42 then gives "recovered-42".
  if (!is_valid_utf8(wanted) || trim_unicode_white_space(wanted).empty()) wanted = "recovered-" + std::to_string(key);
  auto id = free_record_id(store, wanted, key, image.string());
  if (!id) return std::unexpected(id.error());

  records::OcrRecordInput input;
  input.id = *id;
  input.image_asset_file_pk = key;
  // All four times are the capture time, not the time of recovery, so the record sorts where the
  // image was taken.
  input.timestamp_ms = captured;
  input.created_at_ms = captured;
  input.updated_at_ms = captured;
  input.sort_key = captured;
  input.extra = Json::object();
  input.extra["recoveredAfterInterruptedSave"] = true;
  constexpr std::string_view kPrefix = "clipboard_collection_";
  // The prefix has 21 characters and ".png" has 4, so more than 24 ensures that both fit without
  // overlap and that the length passed to substr cannot wrap below zero. A name of 30 characters
  // leaves 5 for the form check. The suffix test is case-sensitive, unlike the scan's.
  if (file_name.size() > 24 && file_name.starts_with(kPrefix) && file_name.ends_with(".png") &&
      storage::clipboard_collected_id_form(0, std::string_view(file_name).substr(kPrefix.size(),
                                                                                  file_name.size() - kPrefix.size() - 4))) {
    input.extra["clipboard_collection"] = Json::object();
  }
  auto written = records::record_write_transaction(store, [&](storage::Connection& conn) -> StorageResult<std::int64_t> {
    return records::insert_ocr_record(conn, input);
  });
  if (!written) return std::unexpected(written.error());
  return true;
}

// A paste file that no asset_files row knows: registered and queued for the collector
// with the usual grace, which re-checks that nothing uses it before deleting it.
// `known` holds the managed paths the store already has below "assets/paste", read
// once: a start then costs one query, not one per file.
StorageResult<bool> queue_one(storage::StorageState& store, const fs::path& data_dir, const fs::path& file,
                              const std::unordered_set<std::string>& known, std::int64_t now) {
  auto found = managed_of(data_dir, file, "未入库的粘贴文件");
  if (!found) return std::unexpected(found.error());
  const auto& [canonical, managed] = *found;
  // A path the store already has is left as it is, whatever the state of its row.
  if (known.contains(managed)) return false;
  const bool text = ascii_lower(canonical.extension().string()) == ".txt";
  // The file is read and checked before the write transaction opens. The extension alone picks the
  // kind: ".txt" in any case is text, everything else an image.
  auto registration = records::read_asset_file_checked(store, canonical.string(),
                                                                    text ? "paste_text" : "paste_image");
  if (!registration) return std::unexpected(registration.error());
  return records::record_write_transaction(store, [&](storage::Connection& conn) -> StorageResult<bool> {
    auto keys = storage::register_asset_by_sha256(conn, *registration);
    if (!keys) return std::unexpected(keys.error());
    // Registration goes by content and can give several keys. One that something still refers to
    // is not queued, so a paste equal to content in use does not put that content up for deletion.
    for (std::int64_t key : *keys) {
      auto refs = storage::asset_file_reference_count(conn, key);
      if (!refs) return std::unexpected(refs.error());
      if (*refs > 0) continue;
      if (auto q = storage::asset_gc_enqueue(conn, key, now, now + kGcGraceMs); !q) return std::unexpected(q.error());
    }
    // True means the file was registered, even if every key had references and nothing was queued.
    return true;
  });
}

}  // namespace

// In this report, recovered counts newly registered paste files; no record is made for them.
StorageResult<RecoveryReport> queue_unrecorded_paste_files(storage::StorageState& store) {
  const auto data = store.data_dir();
  if (!data) return std::unexpected(StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset"));
  const fs::path pending = fs::path(*data) / "assets" / "paste";
  std::error_code ec;
  // A missing folder is normal for a store without pastes and gives an empty report, not an error.
  if (!fs::is_directory(pending, ec)) return RecoveryReport{};
  const fs::path data_dir = fs::canonical(*data, ec);
  if (ec) return std::unexpected(StorageError::io("解析粘贴文件恢复数据目录", *data, ec));
  std::vector<fs::path> files;
  // Hidden names are our writers' temporary files, never a saved paste.
  auto scanned = scan_pending(pending, files, [](const std::string& name) { return !name.starts_with('.'); });
  if (!scanned) return std::unexpected(scanned.error());
  std::sort(files.begin(), files.end());
  std::unordered_set<std::string> known;
  {
    // The lock lasts only for this block and is released before the loop, where queue_one opens
    // transactions on the same store.
    auto guard = storage::storage_lock_connection(store);
    if (!guard) return std::unexpected(guard.error());
    // 13 is the length of 'assets/paste/', so the test is an exact prefix match.
    auto paths = guard->connection().query_all(
        "SELECT managed_path FROM asset_files WHERE substr(managed_path, 1, 13) = 'assets/paste/'",
        [](const storage::Row& r) { return r.get_text(0); });
    if (!paths) return std::unexpected(paths.error());
    known.insert(std::make_move_iterator(paths->begin()), std::make_move_iterator(paths->end()));
  }
  RecoveryReport report;
  // Taken once, so all files queued in this pass share one due time.
  const std::int64_t now = now_ms();
  for (const auto& file : files) {
    auto done = queue_one(store, data_dir, file, known, now);
    if (!done) {
      report.failures.push_back(done.error().display());
    } else if (*done) {
      ++report.recovered;
    }
  }
  return report;
}

// Reads the milliseconds in front of the first dash: "1700000000000-ab" gives 1700000000000, while
// "shot-1", "1700000000000" without a dash and "-5" give nothing.
std::optional<std::int64_t> capture_time_from_name(std::string_view stem, std::int64_t now) {
  const auto dash = stem.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view digits = stem.substr(0, dash);
  // from_chars does not accept a plus sign, so one is removed first; a second one fails the digit
  // check.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits that overflow 64 bits count as no time, not as an error.
  if (err != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // A small number such as the 12 in "12-page" is no capture time. One day ahead of now is still
  // accepted, which leaves room for a clock that was set back.
  if (value < kYear2000Ms || value > now + kDayMs) return std::nullopt;
  return value;
}

// Needs a store with a data directory on disk and fails without one; a missing OCR folder just
// means there is nothing to recover.
StorageResult<RecoveryReport> recover_interrupted_ocr_images(storage::StorageState& store) {
  const auto data = store.data_dir();
  if (!data) return std::unexpected(StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset"));
  const fs::path pending = fs::path(*data) / "assets" / "ocr";
  std::error_code ec;
  if (!fs::is_directory(pending, ec)) return RecoveryReport{};
  const fs::path data_dir = fs::canonical(*data, ec);
  if (ec) return std::unexpected(StorageError::io("解析 OCR 恢复数据目录", *data, ec));
  std::vector<fs::path> images;
  if (auto scanned = scan_pending(pending, images, has_png_extension); !scanned)
    return std::unexpected(scanned.error());
  // The order decides who keeps a shared name: of a/1.png and b/1.png, the first gets the ID "1"
  // if it is free, and the second gets a numbered one.
  std::sort(images.begin(), images.end());

  RecoveryReport report;
  for (const auto& image : images) {
    // Three outcomes: an error is kept as text, true is counted, and false, a file already
    // recorded or queued, leaves no trace in the report.
    auto done = recover_one(store, data_dir, image);
    if (!done) {
      report.failures.push_back(done.error().display());
    } else if (*done) {
      ++report.recovered;
    }
  }
  return report;
}

}  // namespace tessmark::startup
