// The history export: the records a filter selects, read in one transaction and put in
// export order, then written as one ZIP through a temporary file beside the destination that
// replaces it only when complete. Each file is streamed once and dropped again when it
// changes while it is copied.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "history_export/export_internal.h"
#include "platform/file_facts.h"
#include "record_tags/record_tags.h"
#include "storage/storage_sql.h"
#include "support/atomic_file.h"
#include "support/clock.h"
#include "support/text.h"
#include "support/unique_fd.h"

namespace tessmark::history_export {

namespace {

using commands::CommandResult;
using commands::Invocation;
using records::ExportRecordRow;
using storage::StorageError;

// One read and one write to the archive handle at most this many bytes, so a file's size never
// decides how much memory the copy needs.
constexpr std::size_t kCopyChunk = 65536;
// This is 2^32 - 2. In a ZIP the 32-bit size 0xFFFFFFFF marks a size kept in the ZIP64 field, so a
// longer file must be announced as large when its entry begins.
constexpr std::uint64_t kZip64Threshold = 4'294'967'294ULL;
constexpr int kTempAttempts = 65536;

std::string os_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The reason for a failure is dropped. Callers choose their own fallback: store_file goes on with
// the path as given, while history_export_run refuses a destination whose folder does not resolve.
std::optional<std::string> real_path(const std::string& path) {
  auto real = platform::canonical_path(path);
  return real ? std::optional(*real) : std::nullopt;
}

// Stem and extension split at the last dot; a leading dot and ".." start no extension.
std::pair<std::string, std::optional<std::string>> split_name(const std::string& name) {
  // "a.tar.gz" gives "a.tar" and "gz", ".profile" is all stem, and "name." gives "name" with an
  // extension that is present but empty.
  const auto dot = name.rfind('.');
  if (name == ".." || dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string file_name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Builds the entry name from the file number and the cleaned base name: "/home/u/a:b.png" as
// number 7 becomes "files/000007_a_b.png". The number keeps entries apart when two sources share a
// base name; from 1,000,000 on it simply grows wider than six digits.
std::string archive_name(const std::string& source, std::uint64_t number) {
  auto [stem, ext] = split_name(file_name_of(source));
  // The sanitizer trusts lead bytes to find character lengths, so UTF-8 validity is checked first.
  // A stem that is invalid, or has nothing left after cleaning, becomes "file" instead of failing
  // the export.
  std::string clean_stem = stem.empty() || !is_valid_utf8(stem) ? "" : export_archive_name_sanitize(stem, 90);
  if (clean_stem.empty()) clean_stem = "file";
  std::string name = clean_stem;
  // An extension that is invalid or cleans to nothing is left out together with its dot, so
  // "photo." is stored as "photo".
  if (ext && is_valid_utf8(*ext)) {
    const std::string clean_ext = export_archive_name_sanitize(*ext, 20);
    if (!clean_ext.empty()) name += "." + clean_ext;
  }
  std::string digits = std::to_string(number);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return "files/" + digits + "_" + name;
}

// The state that the store_file calls of one run share. `count` and `stored` change only when an
// entry has been finished, so they describe exactly the files in the archive. The ZIP writer is
// borrowed and must outlive this.
struct FileStore {
  ZipWriter& zip;
  std::map<std::string, std::string> stored;  // identity path -> entry name
  std::uint64_t count = 0;
  std::vector<char> buffer = std::vector<char>(kCopyChunk);
};

// ENOTDIR means that a parent in the path is not a directory, so nothing can exist there, just as
// with ENOENT. Other errors, such as a denied permission, are "unreadable".
std::string status_for_errno(int e) { return e == ENOENT || e == ENOTDIR ? "missing" : "unreadable"; }

// Stores one file; a status other than "included" is the entry's fate, an error ends the run.
std::expected<ExportFileEntry, std::string> store_file(FileStore& fs, ExportFileEntry entry) {
  // The caller must pass an entry that has a source path; history_export_run skips this call for a
  // role without one.
  const std::string& path = *entry.source_path;
  // The resolved path is the key, so records that reach one file by different spellings share a
  // single entry. A path that does not resolve is its own key.
  const std::string key = real_path(path).value_or(path);
  if (auto it = fs.stored.find(key); it != fs.stored.end()) {
    entry.status = "included";
    entry.archive_path = it->second;
    return entry;
  }
  // The number is only used up on success: after an abandoned entry the next file gets the same
  // one, so the numbers in the archive have no gaps.
  const std::string name = archive_name(path, fs.count + 1);
  // O_NOFOLLOW makes a symbolic link as the last component fail with ELOOP, which is reported as
  // "notAFile". O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the
  // type check below then turns it away.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    entry.status = errno == ELOOP ? "notAFile" : status_for_errno(errno);
    return entry;
  }
  // The open descriptor is examined, not the path, so type, size and time belong to the very file
  // that is read, even if the path is replaced meanwhile.
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) {
    entry.status = status_for_errno(errno);
    return entry;
  }
  if (!S_ISREG(before.st_mode)) {
    entry.status = "notAFile";
    return entry;
  }
  const std::uint64_t length = static_cast<std::uint64_t>(before.st_size);
  // Trouble with the source becomes the entry's status, but trouble with the archive is returned
  // as an error, because no later file could be written either.
  if (auto e = fs.zip.begin_entry(name, length > kZip64Threshold)) return std::unexpected(e.message());
  std::uint64_t read_total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), fs.buffer.data(), fs.buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because abandon_entry may change errno before the status is chosen.
      const int e = errno;
      if (auto a = fs.zip.abandon_entry()) return std::unexpected(a.message());
      entry.status = status_for_errno(e);
      return entry;
    }
    if (n == 0) break;
    read_total += static_cast<std::uint64_t>(n);
    // Tested before the write, so an entry never receives more than the announced length, and a
    // file that keeps growing cannot hold the loop forever. With a length of 100, a read that
    // brings the total to 120 drops the entry.
    if (read_total > length) {
      if (auto a = fs.zip.abandon_entry()) return std::unexpected(a.message());
      entry.status = "changedDuringExport";
      return entry;
    }
    if (auto e = fs.zip.write(fs.buffer.data(), static_cast<std::size_t>(n))) return std::unexpected(e.message());
  }
  struct stat after {};
  // A short total means the file shrank, while a changed modification time catches an overwrite
  // that kept the size. If the second fstat fails, the file cannot be shown to be unchanged and
  // counts as changed.
  if (::fstat(fd.get(), &after) != 0 || read_total != length || static_cast<std::uint64_t>(after.st_size) != length ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    if (auto a = fs.zip.abandon_entry()) return std::unexpected(a.message());
    entry.status = "changedDuringExport";
    return entry;
  }
  if (auto e = fs.zip.finish_entry()) return std::unexpected(e.message());
  ++fs.count;
  // Recorded only now, so a file that was dropped leaves no trace here, and a later record naming
  // it tries the copy again.
  fs.stored.emplace(key, name);
  entry.status = "included";
  entry.archive_path = name;
  return entry;
}

// Temporary archives are ".tessmark-export-<pid>-<n>.tmp". Only the next start removes one a
// dead export left, and only one its note names: the folder is the user's, and a file of theirs
// may carry such a name.
constexpr TempFileNaming kExportTemp{".tessmark-export-", '-'};
// While an export runs, the data directory holds ".export-<pid>.json" naming its temporary
// file, so the next start finds a file left in a folder the user chose.
constexpr std::string_view kNoteHead = ".export-";
constexpr std::string_view kNoteTail = ".json";

// The name depends only on the process id, which is what lets remove_interrupted_exports tell from
// the name alone whose note it is.
std::string note_path(const std::string& data_dir) {
  return data_dir + "/" + std::string(kNoteHead) + std::to_string(::getpid()) + std::string(kNoteTail);
}

// The writer of `target` through a new temporary file in `dir`, never one that was there
// before. Its name is noted at `note` (when given) before the file exists, so a kill at any
// point leaves a note naming it.
std::expected<AtomicFileWriter, std::string> create_temp(const std::string& dir, const std::string& target,
                                                         const std::string& note) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::uint64_t random = 0;
    // Each attempt draws a new number, cut to at most twelve digits by the remainder below.
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return std::unexpected(os_text(errno));
    const std::string name = std::string(kExportTemp.head) + std::to_string(::getpid()) + "-" +
                             std::to_string(random % 1'000'000'000'000ULL) + ".tmp";
    // The file lies in the destination's own folder because a rename can only replace a file
    // within one file system.
    const std::string path = dir + "/" + name;
    // Rewritten on each attempt, since the name changes with it. Without a data directory `note`
    // is empty and the export runs without one.
    if (!note.empty())
      if (auto e = atomic_replace_file(note, json_compact(Json{{"temporary", path}}))) return std::unexpected(os_text(e.value()));
    auto writer = AtomicFileWriter::create_named(target, path, 0644, AtomicFileWriter::ModeRule::kUmask);
    if (writer) return std::move(*writer);
    // Only a name already taken is worth another attempt; another error, such as a folder without
    // write permission, is returned at once.
    if (writer.error() != std::errc::file_exists) return std::unexpected(os_text(writer.error().value()));
  }
  return std::unexpected("too many temporary files exist");
}

// Removes the note of the temporary file from the data directory once the run ends; the
// writer, gone before it, removes the temporary file unless it was renamed into place.
struct NoteGuard {
  std::string note;
  ~NoteGuard() {
    if (!note.empty()) ::unlink(note.c_str());
  }
};

// Letter case does not matter, so "A.ZIP" passes, but a file called just ".zip" does not, because
// split_name sees no extension in it.
bool has_zip_extension(const std::string& path) {
  const std::string name = file_name_of(path);
  auto [stem, ext] = split_name(name);
  return ext && ascii_lower(*ext) == "zip";
}

// One flag serves the whole process: cancel_history_export sets it, export_history_zip clears it,
// and history_export_run polls it through ExportProgress. It is atomic so that the setter and the
// reader may be on different threads.
std::atomic<bool>& cancel_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

// Cuts to `max_chars` code points, replaces each unsuitable character with "_" and finally trims
// spaces and dots, so " a/b. " becomes "a_b". Trimming comes last and may leave fewer characters
// than the limit, or none. `text` must be valid UTF-8.
std::string export_archive_name_sanitize(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0, i = 0;
  while (i < text.size() && chars < max_chars) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence: 0xE4 shifted right by 4 is 14, so three
    // bytes. Copying whole sequences means the limit never cuts a character in half.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    len = std::min(len, text.size() - i);
    const std::string_view ch = text.substr(i, len);
    // U+0080 to U+009F, the second block of control characters, are encoded as C2 80 to C2 9F. C2
    // A0, the no-break space, is kept.
    const bool c1_control = len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if ((len == 1 && (c < 0x20 || c == 0x7F || std::strchr("<>:\"/\\|?*", c))) || c1_control)
      out.push_back('_');
    else
      out += ch;
    i += len;
    ++chars;
  }
  // Windows drops dots and spaces at the end of a name. A stem such as ".." vanishes entirely
  // here, which sends archive_name to its "file" fallback.
  const auto first = out.find_first_not_of(" .");
  if (first == std::string::npos) return "";
  const auto last = out.find_last_not_of(" .");
  return out.substr(first, last - first + 1);
}

// The main role of a kind is listed even when its path is absent, so the export can report it as
// missing. The edited image and the backup are optional and appear only when the record has them.
std::vector<std::pair<std::string, std::optional<std::string>>> export_record_file_roles(const ExportRecordRow& r) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  switch (r.kind) {
    case storage::RecordKind::kOcr: out.emplace_back("originalImage", r.image_path); break;
    case storage::RecordKind::kPaste: out.emplace_back("pastedFile", r.file_path); break;
    case storage::RecordKind::kPathRef: out.emplace_back("sourceFile", r.file_path); break;
  }
  if (r.edited_image_path) out.emplace_back("editedImage", r.edited_image_path);
  if (r.backup_path) out.emplace_back("backupFile", r.backup_path);
  return out;
}

// An absent time limit is written as null, not left out, so the object has the same keys for every
// filter.
Json export_filter_json(const ExportFilter& f) {
  Json kinds = Json::array(), scopes = Json::array();
  for (auto k : f.kinds) kinds.push_back(std::string(storage::record_kind_text(k)));
  for (auto s : f.scopes)
    scopes.push_back(s == ExportScope::kHistory ? "history" : s == ExportScope::kFavorites ? "favorites" : "archive");
  return Json{{"kinds", kinds},
              {"scopes", scopes},
              {"tagIds", f.tag_ids},
              {"startTimestamp", f.start_timestamp ? Json(*f.start_timestamp) : Json(nullptr)},
              {"endTimestamp", f.end_timestamp ? Json(*f.end_timestamp) : Json(nullptr)},
              {"includePrivate", f.include_private}};
}

// Absent values become null here as well, so every record has the same keys whatever its kind.
Json export_record_json(const ExportRecordRow& r) {
  auto t = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"kind", std::string(storage::record_kind_text(r.kind))},
              {"clipboardCollected", storage::json_clipboard_collection_flag(r.kind, r.id, r.extra)},
              {"id", r.id},
              {"timestamp", r.timestamp},
              {"archivedMonth", t(r.archived_month)},
              {"favoritedAt", r.favorited_at ? Json(*r.favorited_at) : Json(nullptr)},
              {"content", t(r.content)},
              {"ocrStatus", t(r.ocr_status)},
              {"pasteKind", t(r.paste_kind)},
              {"filename", t(r.filename)},
              {"byteSize", r.byte_size ? Json(*r.byte_size) : Json(nullptr)},
              {"imagePath", t(r.image_path)},
              {"filePath", t(r.file_path)},
              {"backupPath", t(r.backup_path)},
              {"editedImagePath", t(r.edited_image_path)},
              {"annotation", r.annotation ? *r.annotation : Json(nullptr)}};
}

StorageResult<ExportCollection> history_export_collect(storage::StorageState& state, const ExportFilter& filter) {
  if (auto v = history_export_validate_filter(filter); !v) return std::unexpected(v.error());
  // The count commands accept empty lists and simply count nothing, so this check stands here and
  // not in the shared validation.
  if (filter.kinds.empty() || filter.scopes.empty())
    return storage::storage_fail(StorageError::invalid_data("请选择导出内容和记录范围"));
  auto dir = state.data_dir();
  if (!dir || dir->empty())
    return storage::storage_fail(StorageError::invalid_data("当前存储没有数据目录，无法导出文件路径"));
  ExportCollection c;
  c.filter = filter;
  auto read = storage::storage_read_transaction(state, [&](storage::Connection& conn) -> StorageResult<void> {
    // Walking the fixed list of kinds, not the filter's, reads a kind once even if the filter
    // names it twice.
    for (auto kind : storage::kRecordKinds) {
      if (std::find(filter.kinds.begin(), filter.kinds.end(), kind) == filter.kinds.end()) continue;
      // The rows of every kind go into one vector, so a kind's count is the growth: from 10
      // records to 14 makes 4.
      const std::size_t before = c.records.size();
      const ExportCondition cond = history_export_scope_condition(kind, filter);
      if (auto r = records::export_record_rows(conn, *dir, kind, cond.sql, cond.values, c.records); !r) return r;
      const std::uint64_t n = c.records.size() - before;
      (kind == storage::RecordKind::kOcr ? c.counts.ocr : kind == storage::RecordKind::kPaste ? c.counts.paste
                                                                                            : c.counts.path_ref) = n;
    }
    c.exported_at = unix_now_ms();
    return {};
  });
  if (!read) return std::unexpected(read.error());
  // Newest first, then by kind and id. The tie-breakers make the order repeatable although
  // std::sort is not stable, which matters because history_export_run numbers records by their
  // position.
  std::sort(c.records.begin(), c.records.end(), [](const ExportRecordRow& a, const ExportRecordRow& b) {
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    if (a.kind != b.kind) return static_cast<int>(a.kind) < static_cast<int>(b.kind);
    return a.id < b.id;
  });
  c.counts.total = c.records.size();
  return c;
}

std::expected<ExportSummary, std::string> history_export_run(storage::StorageState& state, const ExportFilter& filter,
                                                             const std::string& path, const std::string& lang,
                                                             const ExportProgress& progress) {
  auto collection = history_export_collect(state, filter);
  if (!collection) return std::unexpected(collection.error().display());
  // Nothing selected counts as success with a default summary: the destination is not even checked
  // and no archive is created.
  if (collection->records.empty()) return ExportSummary{};
  if (path.empty() || path.front() != '/' || !has_zip_extension(path))
    return std::unexpected("ZIP export requires an absolute .zip destination");
  const std::filesystem::path dest(path);
  auto parent = real_path(dest.parent_path().string());
  if (!parent) return std::unexpected(os_text(errno));
  // An existing destination is compared by its own resolved path, so a link to a record's file is
  // recognised. One that does not exist yet is put together from the resolved folder and the file
  // name.
  const std::string compare = real_path(path).value_or(*parent + "/" + file_name_of(path));
  // Refuses a destination that is itself a file of one of the records, since the finished archive
  // would replace that source. This is settled before anything is written.
  for (const auto& r : collection->records)
    for (const auto& [role, source] : export_record_file_roles(r))
      if (source)
        if (auto resolved = real_path(*source); resolved && *resolved == compare)
          return std::unexpected("history_export_source_destination");

  const auto data_dir = state.data_dir();
  const std::string note = data_dir && !data_dir->empty() ? note_path(*data_dir) : std::string();
  // Must stay declared before `temp`: locals are destroyed in reverse order, so every early return
  // removes the temporary file first and its note second. It also clears the note when create_temp
  // fails.
  NoteGuard note_guard{note};
  auto temp = create_temp(*parent, path, note);
  if (!temp) return std::unexpected(temp.error());
  ZipWriter zip(temp->fd());
  FileStore files{zip, {}, 0, std::vector<char>(kCopyChunk)};
  std::vector<ExportFileEntry> entries;
  // A set, so a source that several records share and that cannot be stored counts once in the
  // summary, while `entries` still has a row for each record.
  std::set<std::string> problems;
  const std::uint64_t total = collection->records.size();
  for (std::uint64_t index = 1; index <= total; ++index) {
    // Checked between records, so a file being copied is finished first. Returning here discards
    // the temporary file and leaves the destination as it was.
    if (progress.cancelled && progress.cancelled->load()) return std::unexpected("history_export_cancelled");
    for (auto& [role, source] : export_record_file_roles(collection->records[index - 1])) {
      // "missing" stands only for a role without a path; store_file sets the status on every other
      // way out.
      ExportFileEntry entry{index, role, "missing", source, std::nullopt};
      if (source) {
        auto stored = store_file(files, entry);
        if (!stored) return std::unexpected(stored.error());
        entry = std::move(*stored);
      }
      // A role without a path gets a key of its own, such as "record-3-originalImage", so each of
      // these counts separately.
      if (entry.status != "included")
        problems.insert(source ? *source : "record-" + std::to_string(index) + "-" + role);
      entries.push_back(std::move(entry));
    }
    if (progress.report) progress.report(index, total);
  }
  // `files.count` is the number of distinct files stored: two records sharing one image give two
  // included entries but one file.
  const ExportSummary summary{total, files.count, problems.size()};
  // Written after the files, because only now are the status and archive name of each one known.
  if (auto e = history_export_write_zip(zip, *collection, entries, summary, lang)) return std::unexpected(e.message());
  if (auto e = zip.finish()) return std::unexpected(e.message());
  // The data must reach the disk before the rename; otherwise a power failure could leave the
  // destination's name on an incomplete archive.
  if (auto e = temp->sync()) return std::unexpected(os_text(e.value()));
  // The last point at which a cancel still counts, since the next step replaces the destination.
  if (progress.cancelled && progress.cancelled->load()) return std::unexpected("history_export_cancelled");
  if (auto e = temp->replace_target()) return std::unexpected(os_text(e.value()));
  return summary;
}

// Goes from note to process to file: ".export-4242.json" is acted on only if process 4242 no
// longer runs. Errors are passed over, so cleaning up cannot keep the program from starting.
void remove_interrupted_exports(const std::string& data_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file_name = it->path().filename().native();
    const std::string_view name = file_name;
    if (!name.starts_with(kNoteHead) || !name.ends_with(kNoteTail)) continue;
    // The head and the tail cannot overlap, because the head ends in "-" and the tail contains
    // none, so this length never drops below zero.
    const std::string digits(name.substr(kNoteHead.size(), name.size() - kNoteHead.size() - kNoteTail.size()));
    // An empty or non-numeric text would make stoll throw; ten digits at most keep the value
    // within its range.
    if (digits.empty() || digits.size() > 10 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const auto writer = static_cast<pid_t>(std::stoll(digits));
    // The note of a live process may belong to an export still under way, so both it and its file
    // are left alone.
    if (process_runs(writer)) continue;
    std::string text;
    if (!read_file(it->path().string(), text, 1 << 16)) {
      const auto note = json_parse(text);
      const std::string temporary = note && note->is_object() ? note->value("temporary", "") : "";
      // Only a file of our own naming, written by that dead process, is ever removed.
      const std::string temporary_name = std::filesystem::path(temporary).filename().native();
      const auto named = temp_file_writer(temporary_name, kExportTemp);
      // Requires an absolute path, a regular file and the same process id in both names: the note
      // of 4242 cannot remove a file named for 4243. The note itself goes last, so a kill in
      // between leaves it for the next start.
      if (!temporary.empty() && temporary.front() == '/' && named == writer)
        if (auto facts = platform::path_facts(temporary, false); facts && facts->is_regular()) ::unlink(temporary.c_str());
    }
    ::unlink(it->path().c_str());
  }
}

namespace {

std::expected<ExportFilter, Json> filter_arg(Invocation& inv) {
  TRY_ARG(filter, inv.arg<ExportFilter>("filter"));
  if (auto repeated = inv.repeated_field("filter"))
    return std::unexpected(Json("invalid args `filter` for command `" + inv.command() + "`: " + *repeated));
  return filter;
}

CommandResult collect_history_export(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(filter, filter_arg(inv));
  return record_tags::answer_store(inv, "history_load", [&]() -> StorageResult<Json> {
    auto c = history_export_collect(*store, filter);
    if (!c) return std::unexpected(c.error());
    Json records = Json::array();
    for (const auto& r : c->records) records.push_back(export_record_json(r));
    return Json{{"exportedAt", c->exported_at},
                {"filter", export_filter_json(c->filter)},
                {"counts", Json{{"ocr", c->counts.ocr}, {"paste", c->counts.paste}, {"pathRef", c->counts.path_ref},
                                {"total", c->counts.total}}},
                {"records", records}};
  });
}

// Runs the whole export inside the command and answers with the three summary numbers; on failure
// or cancel the error text is the answer.
CommandResult export_history_zip(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(filter, filter_arg(inv));
  TRY_ARG(path, inv.path_arg("path"));
  TRY_ARG(lang, inv.arg<std::string>("lang"));
  app::AppContext* app = &inv.app();
  return record_tags::answer_storage(inv, "history_load", [&]() -> std::expected<Json, std::string> {
    // The flag keeps its value between runs, so without this an earlier cancel would stop the new
    // export at its first record.
    cancel_flag().store(false);
    // No percentage equals 101, so the first report is always sent.
    std::uint64_t last_percent = 101;
    ExportProgress progress;
    progress.cancelled = &cancel_flag();
    progress.report = [&](std::uint64_t done, std::uint64_t total) {
      // `total` is not zero here, because an empty collection returns before any report. With 1000
      // records, record 1 sends an event, 2 to 9 are still at 0 percent and send none, and 10
      // sends the next.
      const std::uint64_t percent = done * 100 / total;
      if (percent == last_percent && done != total) return;
      last_percent = percent;
      app->emit("history-export-progress", Json{{"done", done}, {"total", total}});
    };
    auto summary = history_export_run(*store, filter, path, lang, progress);
    if (!summary) return std::unexpected(summary.error());
    return Json{{"records", summary->records}, {"files", summary->files}, {"missingFiles", summary->missing_files}};
  });
}

// Only raises the flag and answers at once; the export notices it at its next check and ends with
// "history_export_cancelled".
CommandResult cancel_history_export(Invocation&) {
  cancel_flag().store(true);
  return commands::Reply(Json(nullptr));
}

}  // namespace

Result<void> register_history_export_archive_commands(commands::Dispatcher& dispatcher) {
  const commands::CommandOptions storage_task{true};
  if (auto r = commands::register_command(dispatcher, "collect_history_export", collect_history_export, storage_task); !r)
    return r;
  if (auto r = commands::register_command(dispatcher, "export_history_zip", export_history_zip, storage_task); !r)
    return r;
  return commands::register_command(dispatcher, "cancel_history_export", cancel_history_export);
}

}  // namespace tessmark::history_export
