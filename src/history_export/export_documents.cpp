// The four documents at the root of an export archive: records.json for programs, and
// README.txt, history.md and missing-files.txt for people, in the interface language.
#include <time.h>

#include <cstdio>
#include <map>

#include "history_export/export_internal.h"
#include "support/text.h"

namespace tessmark::history_export {

namespace {

using storage::RecordKind;

// Turns collected records and the list of their files into the documents of an archive, written
// through a ZipWriter the caller owns. Kinds, roles and statuses become label keys and then
// Chinese or English wording, while the JSON keeps the raw role and status names. Record contents
// and archive paths are cleaned or escaped before they enter markdown. Record numbers start at 1
// and tie file entries to the headings and to the list of missing files. The first failed write
// ends the work, and finishing the archive is left to the caller.
bool english(const std::string& lang) { return lang.rfind("en", 0) == 0; }

std::string label(const std::string& key, const std::string& lang) {
  // Built once, on the first call. Each pair holds the Chinese text first and the English second;
  // {0} to {2} are filled in by the caller.
  static const std::map<std::string, std::pair<std::string, std::string>> kTexts = {
      {"export_kind_ocr", {"图片处理", "Image tools"}},
      {"export_kind_paste", {"粘贴内容", "Pasted content"}},
      {"export_kind_path", {"文件引用", "File references"}},
      {"export_role_original", {"原图", "Original image"}},
      {"export_role_edited", {"编辑后的图片", "Edited image"}},
      {"export_role_pasted", {"粘贴文件", "Pasted file"}},
      {"export_role_source", {"引用文件", "Referenced file"}},
      {"export_role_backup", {"备份文件", "Backup file"}},
      {"export_file_missing", {"找不到文件", "File not found"}},
      {"export_file_not_regular", {"不是普通文件", "Not a regular file"}},
      {"export_file_changed", {"导出时文件发生变化，请重新导出", "File changed during export; export again"}},
      {"export_file_unreadable", {"无法读取文件", "Cannot read file"}},
      {"export_readme_summary",
       {"Tessmark 历史导出\n\n{0} 条记录，{1} 个文件，{2} 项文件未打包。",
        "Tessmark history export\n\n{0} records, {1} files, {2} file entries not included."}},
      {"export_readme_contents",
       {"history.md：查看记录和文件链接。\nrecords.json：记录详情、筛选条件、标注数据和文件对应关系。\nfiles/"
        "：原图、编辑后的图片、粘贴内容及引用文件；相同文件只保存一份。",
        "history.md: records and file links.\nrecords.json: record details, filters, annotations and file "
        "mapping.\nfiles/: originals, edited images, pasted content and referenced files; shared files are stored "
        "once."}},
      {"export_readme_scope",
       {"\n只包含所选范围的当前记录，不含识别历史版本或应用设置，不能直接导入还原。\n文件为导出时读取的内容，可能与记录"
        "创建时不同。\n若有文件未打包，详情会列在 missing-files.txt；原文件缺失时，仍会保留可用的备份。",
        "\nIncludes current records in the selected range, not OCR version history or app settings. Cannot be "
        "imported to restore the app.\nFiles reflect their contents at export time, which may differ from when the "
        "record was created.\nAny omissions are listed in missing-files.txt. Available backups are included even if "
        "originals are missing."}},
  };
  auto it = kTexts.find(key);
  if (it == kTexts.end()) return key;
  // A language code starting with "en", such as en-US, gets English; others, an empty one
  // included, get Chinese.
  return english(lang) ? it->second.second : it->second.first;
}

std::string kind_key(RecordKind kind) {
  switch (kind) {
    case RecordKind::kOcr: return "export_kind_ocr";
    case RecordKind::kPaste: return "export_kind_paste";
    case RecordKind::kPathRef: return "export_kind_path";
  }
  return "export_kind_ocr";
}

std::string role_key(const std::string& role) {
  if (role == "originalImage") return "export_role_original";
  if (role == "editedImage") return "export_role_edited";
  if (role == "pastedFile") return "export_role_pasted";
  if (role == "sourceFile") return "export_role_source";
  return "export_role_backup";
}

// Called for entries without an archive path, so a status that means success has no text here;
// anything unmatched reads as an unreadable file.
std::string status_key(const std::string& status) {
  if (status == "missing") return "export_file_missing";
  if (status == "notAFile") return "export_file_not_regular";
  if (status == "changedDuringExport") return "export_file_changed";
  return "export_file_unreadable";
}

// RFC 3339 in the local zone, with the millisecond part only when it is not zero.
std::string local_time_text(std::int64_t ms) {
  std::int64_t secs = ms / 1000, frac = ms % 1000;
  // Division rounds toward zero, so a time before 1970 can leave a negative remainder. Borrowing a
  // second keeps the fraction in 0 to 999: -1 ms becomes second -1 and fraction 999.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return std::to_string(ms);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac) {
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(frac));
    out += buf;
  }
  // The sign is taken off first so that division and remainder work on a positive number: -12600
  // seconds gives 12600, then 3 hours and 30 minutes, written as -03:30.
  const long off = tm.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out + buf;
}

// Escapes characters that could end or break a markdown link target. It works in one pass, so the
// percent signs it adds are not escaped again: "a (1).png" becomes "a%20%281%29.png".
std::string link_escape(const std::string& path) {
  std::string out;
  for (char c : path) {
    switch (c) {
      case '%': out += "%25"; break;
      case ' ': out += "%20"; break;
      case '#': out += "%23"; break;
      case '(': out += "%28"; break;
      case ')': out += "%29"; break;
      case '[': out += "%5B"; break;
      case ']': out += "%5D"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A record's text as history.md shows it: inside a code fence markdown renders nothing, but
// a NUL is no text at all and bidirectional overrides (U+202A..U+202E, U+2066..U+2069)
// would reorder what the reader sees, so NULs go and the overrides are written by name.
std::string markdown_safe_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) continue;
    // The overrides are three-byte UTF-8 sequences starting with E2, so two more bytes must exist
    // before they are read.
    if (c == 0xE2 && i + 2 < text.size()) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]), b2 = static_cast<unsigned char>(text[i + 2]);
      // E2 80 AA gives 0x2000 + 0 + 0x2A = U+202A, and E2 81 A6 gives 0x2000 + 0x40 + 0x26 =
      // U+2066. The value is used just when the next test accepts both bytes.
      const unsigned code = 0x2000u + ((b1 & 0x3Fu) << 6) + (b2 & 0x3Fu);
      if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
        char name[16];
        std::snprintf(name, sizeof name, "<U+%04X>", code);
        out += name;
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// The fence must be longer than any run of backticks in the content, which could otherwise close
// it early. A longest run of 4 gives 5 backticks; runs up to 2 get the minimum of 3.
std::string fence_for(const std::string& content) {
  std::size_t longest = 0, run = 0;
  for (char c : content) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

// Searching resumes behind the inserted text, so a replacement that contains the placeholder can't
// loop. `from` must not be empty, since an empty string is found at every position.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string records_json(const ExportCollection& c, const std::vector<ExportFileEntry>& entries, const ExportSummary& s) {
  Json records = Json::array();
  for (const auto& r : c.records) records.push_back(export_record_json(r));
  Json files = Json::array();
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  for (const auto& e : entries)
    files.push_back(Json{{"recordIndex", e.record_index},
                         {"role", e.role},
                         {"sourcePath", text_or_null(e.source_path)},
                         {"archivePath", text_or_null(e.archive_path)},
                         {"status", e.status}});
  Json doc{{"schemaVersion", 1},
           {"exportedAt", c.exported_at},
           {"filter", export_filter_json(c.filter)},
           {"counts", Json{{"ocr", c.counts.ocr}, {"paste", c.counts.paste}, {"pathRef", c.counts.path_ref},
                           {"total", c.counts.total}}},
           {"records", records},
           {"summary", Json{{"records", s.records}, {"files", s.files}, {"missingFiles", s.missing_files}}},
           {"files", files}};
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default one
  // would throw and lose the whole document.
  return doc.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

std::error_code history_export_write_zip(ZipWriter& zip, const ExportCollection& collection,
                                         const std::vector<ExportFileEntry>& entries, const ExportSummary& summary,
                                         const std::string& lang) {
  if (auto e = zip.add_entry("records.json", records_json(collection, entries, summary))) return e;
  std::string readme = label("export_readme_summary", lang);
  readme = replace_all(readme, "{0}", std::to_string(summary.records));
  readme = replace_all(readme, "{1}", std::to_string(summary.files));
  readme = replace_all(readme, "{2}", std::to_string(summary.missing_files));
  readme += "\n" + label("export_readme_contents", lang) + "\n" + label("export_readme_scope", lang) + "\n";
  if (auto e = zip.add_entry("README.txt", readme)) return e;

  std::string md = "# Tessmark\n\n";
  // Walks `entries` once alongside the records, so they must be sorted by record_index. With
  // indexes 1, 1, 3, record 1 takes two entries, record 2 none and record 3 one; an index out of
  // order would hold the cursor and keep later entries off the page.
  std::size_t next_entry = 0;
  for (std::size_t n = 1; n <= collection.records.size(); ++n) {
    const auto& r = collection.records[n - 1];
    md += "## #" + std::to_string(n) + " \u00b7 " + label(kind_key(r.kind), lang) + " \u00b7 " +
          local_time_text(r.timestamp) + "\n\n";
    while (next_entry < entries.size() && entries[next_entry].record_index == n) {
      const auto& e = entries[next_entry++];
      if (e.archive_path)
        md += "- [" + label(role_key(e.role), lang) + "](" + link_escape(*e.archive_path) + ")\n";
      else
        md += "- " + label(role_key(e.role), lang) + ": " + label(status_key(e.status), lang) + "\n";
    }
    if (r.content) {
      const std::string text = markdown_safe_text(*r.content);
      // Measured on the cleaned text, because dropping a NUL can join two runs: two backticks, a
      // NUL and one backtick become a run of three, which needs a fence of four.
      const std::string fence = fence_for(text);
      md += "\n" + fence + "text\n" + text + "\n" + fence + "\n\n";
    }
  }
  if (auto e = zip.add_entry("history.md", md)) return e;

  // The count decides whether the document exists, but entries without an archive path fill it, so
  // the caller must keep the two in step.
  if (summary.missing_files == 0) return {};
  std::string missing;
  for (const auto& e : entries) {
    if (e.archive_path) continue;
    missing += "#" + std::to_string(e.record_index) + " / " + label(role_key(e.role), lang) + ": " +
               label(status_key(e.status), lang) + "\n" + e.source_path.value_or("") + "\n\n";
  }
  return zip.add_entry("missing-files.txt", missing);
}

}  // namespace tessmark::history_export
