// Rendering one record to its page (front matter and body) and its image attachment, with
// the page path, the local dates in names, the fenced blocks that keep pasted text from being
// read as markdown, the rewriting of remote media into links, and the page fingerprint.
#include <re2/re2.h>
#include <time.h>
#include <utf8proc.h>

#include <cstdio>

#include "markdown_mirror/mirror_internal.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::markdown_mirror {

// ---- local time ----

MirrorResult<LocalTime> mirror_local_datetime(std::int64_t ms) {
  std::int64_t sec = ms / 1000;
  std::int64_t rem = ms % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives sec 0 and rem
  // -1, which become sec -1 and rem 999.
  if (rem < 0) {
    rem += 1000;
    --sec;
  }
  const time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  if (!localtime_r(&t, &tm) || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < -9999) return mirror_fail(kInvalidDate);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   static_cast<int>(rem), tm.tm_gmtoff};
}

namespace {

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}
std::string year_text(int y) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", y);
  return buf;
}
std::string date_text(const LocalTime& t) { return year_text(t.year) + "-" + two(t.month) + "-" + two(t.day); }
std::string minute_text(const LocalTime& t) { return date_text(t) + " " + two(t.hour) + ":" + two(t.minute); }

// Milliseconds appear only when not zero. The offset is split by magnitude and then signed: -12600
// seconds is 3 hours with 1800 seconds left, so -03:30.
std::string rfc3339(const LocalTime& t) {
  std::string out = date_text(t) + "T" + two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
  if (t.millis != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03d", t.millis);
    out += buf;
  }
  const long off = t.offset_seconds;
  const long mag = off < 0 ? -off : off;
  out += (off < 0 ? "-" : "+") + two(static_cast<int>(mag / 3600)) + ":" + two(static_cast<int>(mag % 3600 / 60));
  return out;
}

}  // namespace

MirrorResult<std::string> mirror_local_day(std::int64_t ms) {
  auto t = mirror_local_datetime(ms);
  if (!t) return mirror_fail(t.error());
  return date_text(*t);
}

// Accepts exactly YYYY-MM-DD with a real calendar day. February 29 passes for 2024, which is
// divisible by 4 and not by 100, and fails for 1900, which is not divisible by 400. Digits are
// checked before stoi, which would throw on other text.
bool day_text_valid(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (!std::isdigit(static_cast<unsigned char>(day[i]))) return false;
  const int y = std::stoi(std::string(day.substr(0, 4))), m = std::stoi(std::string(day.substr(5, 2))),
            d = std::stoi(std::string(day.substr(8, 2)));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// ---- paths ----

MirrorResult<std::string> mirror_record_path(bool daily_notes, const Entry& entry, std::int64_t time_ms) {
  // A recorded .md path wins over a derived one, so a page keeps its place when the time zone, the
  // timestamp or the daily notes setting changes.
  for (const auto& [path, digest] : entry.files)
    if (path.size() >= 3 && path.ends_with(".md")) return path;
  auto t = mirror_local_datetime(time_ms);
  if (!t) return mirror_fail(t.error());
  const std::string key = mirror_entry_key(entry.identity());
  // The top folder, year and month put the page three levels below the root, and
  // mirror_record_render relies on that depth for its ../../../ links. Only the first 20
  // characters of the key go into the name.
  return std::string(daily_notes ? ".tessmark-records" : "notes") + "/" + year_text(t->year) + "/" + two(t->month) +
         "/" + date_text(*t) + "-" + std::string(storage::record_kind_text(entry.kind)) + "-" + key.substr(0, 20) + ".md";
}

// ---- labels ----

std::string mirror_kind_label(const std::string& language, RecordKind kind) {
  const bool en = language.rfind("en", 0) == 0;
  switch (kind) {
    case RecordKind::kOcr: return en ? "Image tools" : "图片处理";
    case RecordKind::kPaste: return en ? "Pasted content" : "粘贴内容";
    case RecordKind::kPathRef: return en ? "File references" : "文件引用";
  }
  return {};
}

namespace {
std::string note_heading(const std::string& language) { return language.rfind("en", 0) == 0 ? "Note" : "备注"; }
}  // namespace

// ---- body ----

std::string mirror_fenced_text_block(std::string_view text) {
  std::size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // One backtick longer than the longest run in the text, and at least three, so no run inside can
  // close the block: a run of four gets a fence of five, text without backticks gets three.
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  return fence + "text\n" + std::string(text) + "\n" + fence;
}

// Works line by line and tracks code fences, so that media inside a fence stays literal while
// matching remote images and embeds outside become plain links. Lines keep their line ends, so
// unmatched text passes through as it was.
std::string mirror_remote_media_rewrite(std::string_view text) {
  // Captures from the opening bracket to the two slashes of a remote address. Replacing the match
  // with the capture drops the exclamation mark, which turns the image into a link; relative
  // images do not match.
  static const RE2 kImage(R"re(!(\[[^\]\n]*\]\(\s*<?\s*(?i:https?:)?//))re");
  // Captures the tag name and the remote src, so an img tag becomes a markdown link labelled img.
  static const RE2 kEmbed(
      R"re((?i)<(img|iframe|video|audio|source|embed|track)\b[^>]*?\bsrc\s*=\s*["']?\s*((?:https?:)?//[^\s"'>]+)[^>]*>)re");
  std::string out;
  out.reserve(text.size());
  char fence_char = 0;  // 0: no fence open
  std::size_t fence_run = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, end - start);
    start = end;
    std::size_t spaces = 0;
    while (spaces < line.size() && line[spaces] == ' ') ++spaces;
    const bool only_spaces = spaces == line.size() || (spaces + 1 == line.size() && line.back() == '\n');
    if (!only_spaces) {
      const char c = line[spaces];
      if (c == '`' || c == '~') {
        std::size_t n = 0;
        while (spaces + n < line.size() && line[spaces + n] == c) ++n;
        if (spaces < 4 && n >= 3) {
          // An open fence closes only on the same character, in a run at least as long, with
          // nothing but white space after it: a fence of four backticks goes on past a line of
          // three.
          if (!fence_char) {
            fence_char = c;
            fence_run = n;
          } else if (fence_char == c && n >= fence_run && trim_ascii_whitespace(line.substr(spaces + n)).empty()) {
            fence_char = 0;
          }
          out += line;
          continue;
        }
      }
    }
    // Inside a fence the line is copied as it is; a fence that is never closed runs to the end of
    // the text.
    if (fence_char) {
      out += line;
      continue;
    }
    std::string rewritten(line);
    RE2::GlobalReplace(&rewritten, kImage, "\\1");
    RE2::GlobalReplace(&rewritten, kEmbed, "[\\1](\\2)");
    out += rewritten;
  }
  return out;
}

// Collects the parts that exist (leading text, content, file path, note, related records) and
// joins them with one blank line, so absent parts leave no gap. A link belongs to the related
// record at the same index.
std::string mirror_links_render(const PassContext& context, const PageInputs& inputs,
                                const std::optional<std::string>& leading, const std::vector<std::string>& links,
                                int heading_level) {
  std::vector<std::string> parts;
  if (leading) parts.push_back(*leading);
  const auto& r = inputs.record;
  if (r.content && !r.content->empty()) {
    // Pasted and redacted content is fenced so that its characters are shown, not interpreted.
    // Other content stays markdown, with remote media rewritten unless the setting keeps it.
    if (r.kind == RecordKind::kPaste || inputs.redacted) parts.push_back(mirror_fenced_text_block(*r.content));
    else if (context.config.keep_remote_images) parts.push_back(*r.content);
    else parts.push_back(mirror_remote_media_rewrite(*r.content));
  }
  if (r.kind == RecordKind::kPathRef && r.file_path) parts.push_back(mirror_fenced_text_block(*r.file_path));
  if (inputs.note && !inputs.note->empty())
    parts.push_back(std::string(heading_level, '#') + " " + note_heading(context.language) + "\n\n" +
                    mirror_fenced_text_block(*inputs.note));
  if (!inputs.related.empty()) {
    std::string section = std::string(heading_level, '#') + " " +
                          (context.language.rfind("en", 0) == 0 ? "Related" : "相关记录") + "\n";
    // Stops at the shorter list, so a missing link drops a line instead of reading past the end.
    for (std::size_t i = 0; i < std::min(inputs.related.size(), links.size()); ++i)
      section += "\n- [" + inputs.related[i].title + "](" + links[i] + ")";
    if (links.empty()) section += "\n";
    parts.push_back(std::move(section));
  }
  std::string body;
  for (std::size_t i = 0; i < parts.size(); ++i) body += (i ? "\n\n" : "") + parts[i];
  return body;
}

// ---- title ----

namespace {


// Tests Unicode letter and number categories, so a line in Chinese can serve as a title just as an
// ASCII one can.
bool alnum(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default: return false;
  }
}

}  // namespace

// Takes the title from the first line that still has a letter or digit after cleaning. Given "---"
// and then "- Fix [bug]  now", the first line is all markers and is skipped, and the second gives
// "Fix bug now". Without such a line there is no title.
std::optional<std::string> mirror_text_title(const records::ExportRecordRow& record) {
  std::optional<std::string> source;
  // Path references and pastes of a kind other than text are titled by file name, the rest by
  // their content.
  if (record.kind == RecordKind::kPathRef) source = record.filename;
  else if (!record.paste_kind || *record.paste_kind == "text") source = record.content;
  else source = record.filename;
  if (!source) return std::nullopt;
  std::size_t start = 0;
  while (start < source->size()) {
    auto end = source->find('\n', start);
    std::string line = source->substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? source->size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto cps = utf8_code_points(line);
    std::size_t i = 0;
    while (i < cps.size() && (is_unicode_white_space(cps[i]) || std::u32string_view(U"#>-*+").find(cps[i]) != std::u32string_view::npos)) ++i;
    if (i == cps.size()) continue;
    std::vector<std::u32string> words(1);
    for (; i < cps.size(); ++i) {
      char32_t c = cps[i];
      // Control characters and markup characters turn into spaces; splitting into words then
      // reduces each run of spaces to one.
      if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || std::u32string_view(U"[]<>|`^\\").find(c) != std::u32string_view::npos) c = U' ';
      if (is_unicode_white_space(c)) {
        if (!words.back().empty()) words.emplace_back();
      } else {
        words.back() += c;
      }
    }
    std::u32string joined;
    for (const auto& w : words)
      if (!w.empty()) joined += (joined.empty() ? U"" : U" ") + w;
    if (std::none_of(joined.begin(), joined.end(), alnum)) continue;
    bool cut = false;
    // The limit counts code points, not bytes: at most 60, less any white space left at the cut,
    // then an ellipsis. Cutting before the UTF-8 encoding keeps a character's bytes together.
    if (joined.size() > 60) {
      joined.resize(60);
      while (!joined.empty() && is_unicode_white_space(joined.back())) joined.pop_back();
      cut = true;
    }
    std::string out;
    for (char32_t c : joined) append_utf8(out, c);
    if (cut) out += "\u2026";
    return out;
  }
  return std::nullopt;
}

// A redacted record has no title, not even the fallback. Otherwise the given title wins, and the
// kind label with the local date and minute stands in when there is none.
MirrorResult<std::optional<std::string>> mirror_record_title(const std::string& language, const PageInputs& inputs) {
  if (inputs.redacted) return std::optional<std::string>();
  if (inputs.title) return inputs.title;
  auto t = mirror_local_datetime(inputs.record.timestamp);
  if (!t) return mirror_fail(t.error());
  return std::optional<std::string>(mirror_kind_label(language, inputs.record.kind) + " " + minute_text(*t));
}

// ---- inputs and fingerprint ----

namespace {
Json related_json(const std::vector<RelatedRecord>& related) {
  Json out = Json::array();
  for (const auto& r : related)
    out.push_back(Json{{"reference", Json{{"kind", std::string(storage::record_kind_text(r.kind))}, {"id", r.id}}},
                       {"timestamp", r.timestamp},
                       {"title", r.title}});
  return out;
}
}  // namespace

// Absent values become null, which keeps them distinct from empty text. The object feeds
// mirror_page_fingerprint, so changing a key or a value's form here changes the fingerprint of
// pages whose records did not change.
Json mirror_page_inputs_json(const PageInputs& inputs) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"record", history_export::export_record_json(inputs.record)},
              {"tags", inputs.tags},
              {"groups", inputs.groups},
              {"source_app", opt(inputs.source_app)},
              {"note", opt(inputs.note)},
              {"redacted", inputs.redacted},
              {"title", opt(inputs.title)},
              {"related", related_json(inputs.related)}};
}

MirrorResult<std::string> mirror_page_fingerprint(const PassContext& context, const PageInputs& inputs,
                                                  const std::vector<std::string>& links) {
  auto t = mirror_local_datetime(inputs.record.timestamp);
  if (!t) return mirror_fail(t.error());
  // The offset is included because the same timestamp gives other local dates and times under
  // another one. The links are included because a related page's path can change while this record
  // does not.
  Json doc = Json::array({2, context.language, context.config_revision, t->offset_seconds,
                          mirror_page_inputs_json(inputs), links});
  // Invalid UTF-8 is replaced instead of raising an exception, so damaged record text still gets a
  // fingerprint.
  return sha256_hex(doc.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

std::optional<std::string> mirror_image_source(const PageInputs& inputs) {
  const auto& r = inputs.record;
  if (r.kind == RecordKind::kOcr) return r.edited_image_path ? r.edited_image_path : r.image_path;
  if (r.paste_kind && *r.paste_kind == "image" && r.file_path) return r.file_path;
  return std::nullopt;
}

// ---- the attachment ----

namespace {

// The extension follows the leading bytes, not the source's file name. Unrecognized bytes give
// none, and render_attachment then refuses the image.
std::optional<std::string_view> image_extension(std::string_view head) {
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (head.size() >= 3 && static_cast<unsigned char>(head[0]) == 0xFF && static_cast<unsigned char>(head[1]) == 0xD8 &&
      static_cast<unsigned char>(head[2]) == 0xFF)
    return "jpg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "gif";
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "webp";
  if (head.starts_with("BM")) return "bmp";
  return std::nullopt;
}

struct Hashed {
  std::uint64_t bytes = 0;
  std::string digest;
};

// Streams the open source through SHA-256 (and into `copy` when given), 64 KiB at a time.
MirrorResult<Hashed> hash_source(const PassContext& context, int fd, std::uint64_t limit, int copy) {
  // Reads from the current position of `fd`; a negative `copy` means hash only. Cancellation is
  // checked once per block, and the limit is tested before each write, so a file that grows past
  // it while being read is stopped before the excess is copied.
  Sha256 hash;
  Hashed out;
  std::vector<char> block(65536);
  for (;;) {
    if (context.cancelled()) return mirror_fail(kCancelled);
    auto n = platform::read_some(fd, block);
    if (!n) {
      if (n.error() == std::errc::broken_pipe) break;
      return mirror_fail(os_text(n.error()));
    }
    if (*n == 0) break;
    out.bytes += *n;
    if (out.bytes > limit) return mirror_fail("mirror_image_too_large");
    const std::string_view chunk(block.data(), *n);
    hash.update(chunk);
    if (copy >= 0)
      if (auto e = platform::write_all(copy, chunk)) return mirror_fail(os_text(e));
  }
  out.digest = to_hex(hash.finish());
  return out;
}

struct OpenSource {
  UniqueFd fd;
  platform::FileFacts facts;
};

MirrorResult<OpenSource> open_source(const std::string& canonical) {
  auto fd = platform::open_for_reading(canonical, true);
  if (!fd) return mirror_fail(os_text(fd.error()));
  // Taken from the open handle, so the facts describe the very file being read even if the path is
  // replaced meanwhile.
  auto facts = platform::open_file_facts(fd->get());
  if (!facts) return mirror_fail(os_text(facts.error()));
  return OpenSource{std::move(*fd), *facts};
}

bool unchanged(const platform::FileFacts& a, const platform::FileFacts& b) {
  return a.size == b.size && a.modified_sec == b.modified_sec && a.modified_nsec == b.modified_nsec;
}

// The attachment output, or none when the record has no image.
MirrorResult<std::optional<RecordOutput>> render_attachment(const PassContext& context, const Entry& entry,
                                                            const PageInputs& inputs, const std::string& key) {
  // Tries the cheaper answers first: cached stamps, then the source's digest against the recorded
  // one, and only then a staged copy. The first two give a keep output with a path and digest but
  // no content.
  auto source = mirror_image_source(inputs);
  if (!source) return std::optional<RecordOutput>();
  auto canonical = platform::canonical_path(*source);
  if (!canonical) return mirror_fail("mirror_image_unavailable");
  // Tested on the canonical path, because the recorded one may run through links or dot segments.
  if (!context.config.allow_external_images && !path_inside(*canonical, context.data_dir))
    return mirror_fail("mirror_unsafe_image");
  auto own = platform::path_facts(*canonical, false);
  if (!own || is_link_or_folder(*own)) return mirror_fail("mirror_unsafe_image");
  auto opened = open_source(*canonical);
  if (!opened) return mirror_fail(opened.error());
  // Guards the multiplication below: 17592186044416 times 1048576 is 2 to the 64th and would wrap
  // to 0, so one less is the largest setting accepted.
  if (context.config.max_image_mib > 17592186044415ull) return mirror_fail(kInvalidSettings);
  const std::uint64_t limit = context.config.max_image_mib * 1048576ull;
  if (opened->facts.size > limit) return mirror_fail("mirror_image_too_large");
  const Stamp source_stamp{opened->facts.size, static_cast<std::uint64_t>(opened->facts.modified_sec) * 1000000000ull +
                                                   static_cast<std::uint64_t>(opened->facts.modified_nsec)};
  // Without full verification, the same source path and stamp plus an unchanged stamp on a
  // recorded attachment are enough to keep it, and no image bytes are read.
  if (!context.full_verification && context.cache) {
    auto it = context.cache->records.find(key);
    if (it != context.cache->records.end() && it->second.source && it->second.source->first == *source &&
        it->second.source->second == source_stamp)
      for (const auto& [path, digest] : entry.files) {
        if (path.size() < 12 || !path.starts_with("attachments/")) continue;
        auto seen = it->second.files.find(path);
        if (seen == it->second.files.end()) continue;
        if (mirror_file_stamp(context.root + "/" + path) == std::optional(seen->second))
          return std::optional(RecordOutput{RecordOutput::Kind::kKeep, path, {}, digest, nullptr});
      }
  }
  std::string head(65536, '\0');
  auto n = platform::read_some(opened->fd.get(), head);
  if (!n) return mirror_fail(os_text(n.error()));
  head.resize(*n);
  auto ext = image_extension(head);
  if (!ext) return mirror_fail("mirror_unsafe_image");
  const std::string relative = "attachments/" + key + "." + std::string(*ext);
  auto existing = mirror_safe_join(context.root, relative, false);
  if (!existing) return mirror_fail(existing.error());
  // Hashing starts again from a fresh handle, so the head read above needs no seek.
  if (auto recorded = entry.files.find(relative); recorded != entry.files.end()) {
    auto at = platform::path_facts(*existing, false);
    if (at && at->is_regular()) {
      // Hashes the source, not the stored attachment; a digest equal to the recorded one means no
      // copy has to be staged.
      auto again = open_source(*canonical);
      if (!again) return mirror_fail(again.error());
      auto hashed = hash_source(context, again->fd.get(), limit, -1);
      if (!hashed) return mirror_fail(hashed.error());
      auto after = platform::open_file_facts(again->fd.get());
      if (!after) return mirror_fail(os_text(after.error()));
      // Compared with the facts from the first open, because the source has been opened again
      // since. A different size or modification time means the image was replaced or rewritten on
      // the way, and the digest may not belong to the file first checked.
      if (hashed->bytes != opened->facts.size || !unchanged(*after, opened->facts)) return mirror_fail(kRecordChanged);
      if (hashed->digest == recorded->second)
        return std::optional(RecordOutput{RecordOutput::Kind::kKeep, relative, {}, hashed->digest, nullptr});
    }
  }
  auto target = mirror_safe_join(context.root, relative, true);
  if (!target) return mirror_fail(target.error());
  const std::string parent = parent_of(*target);
  if (parent.empty()) return mirror_fail(kUnsafePath);
  // Created in the target's own folder, because a rename can put it in place only within one file
  // system.
  auto temp = mirror_temp_create(parent);
  if (!temp) return mirror_fail(temp.error());
  auto copy_from = open_source(*canonical);
  if (!copy_from) return mirror_fail(copy_from.error());
  auto hashed = hash_source(context, copy_from->fd.get(), limit, temp->fd());
  if (!hashed) return mirror_fail(hashed.error());
  auto after = platform::open_file_facts(copy_from->fd.get());
  if (!after) return mirror_fail(os_text(after.error()));
  if (hashed->bytes != opened->facts.size || !unchanged(*after, opened->facts)) return mirror_fail(kRecordChanged);
  // Flushed before the file is handed on, so that a later rename does not expose a name whose
  // contents never reached the disk.
  if (auto e = platform::sync_file(temp->fd())) return mirror_fail(os_text(e));
  return std::optional(RecordOutput{RecordOutput::Kind::kStaged, relative, {}, hashed->digest,
                                    std::make_shared<TempFile>(std::move(*temp))});
}

// JSON text also reads as YAML flow syntax, so front matter values get their quoting and escapes
// here: a title with a colon or a quote cannot break the block.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

}  // namespace

// Returns the attachment, if there is one, before the page, so a caller working in order has the
// image in hand before the page that embeds it. An attachment error fails the whole record, and no
// page is returned.
MirrorResult<std::vector<RecordOutput>> mirror_record_render(const PassContext& context, const Entry& entry,
                                                             const PageInputs& inputs,
                                                             const std::vector<std::string>& links) {
  const std::string key = mirror_entry_key(entry.identity());
  auto page_path = mirror_record_path(context.config.daily_notes, entry, inputs.record.timestamp);
  if (!page_path) return mirror_fail(page_path.error());
  std::vector<RecordOutput> outputs;
  std::optional<std::string> embed;
  auto attachment = render_attachment(context, entry, inputs, key);
  if (!attachment) return mirror_fail(attachment.error());
  if (*attachment) {
    // Built before the move on the next line, which takes the path away. Obsidian links name the
    // attachment from the mirror root; plain markdown ones climb the three folders above the page.
    embed = context.config.obsidian_links ? "![[" + (*attachment)->path + "]]" : "![](../../../" + (*attachment)->path + ")";
    outputs.push_back(std::move(**attachment));
  }
  auto title = mirror_record_title(context.language, inputs);
  if (!title) return mirror_fail(title.error());
  auto created = mirror_local_datetime(inputs.record.timestamp);
  if (!created) return mirror_fail(created.error());
  std::vector<std::string> lines;
  // The title is empty only for a redacted record, and both title lines are then left out.
  if (*title) {
    lines.push_back("title: " + compact(Json(**title)));
    lines.push_back("aliases: " + compact(Json::array({**title})));
  }
  lines.push_back("tessmark_id: " + compact(Json(inputs.record.id)));
  lines.push_back("kind: " + compact(Json(std::string(storage::record_kind_text(inputs.record.kind)))));
  lines.push_back("created: " + compact(Json(rfc3339(*created))));
  lines.push_back("tags: " + compact(Json(inputs.tags)));
  lines.push_back("groups: " + compact(Json(inputs.groups)));
  if (inputs.redacted) lines.push_back("redacted: true");
  if (!inputs.related.empty()) {
    Json related = Json::array();
    for (const auto& link : links) related.push_back(context.config.obsidian_links ? "[[" + link + "]]" : link);
    lines.push_back("related: " + compact(related));
  }
  if (context.config.include_source_app && inputs.source_app) lines.push_back("source_app: " + compact(Json(*inputs.source_app)));
  std::string front;
  for (std::size_t i = 0; i < lines.size(); ++i) front += (i ? "\n" : "") + lines[i];
  std::vector<std::string> body_links;
  // Front matter links stay relative to the mirror root, while links in the body need the climb
  // out of the page's folder.
  for (const auto& link : links) body_links.push_back("../../../" + link);
  const std::string body = mirror_links_render(context, inputs, embed, body_links, 2);
  // A page carries its text and an empty digest; mirror_file_write_guarded computes the digest
  // from the content.
  outputs.push_back(RecordOutput{RecordOutput::Kind::kPage, *page_path, "---\n" + front + "\n---\n\n" + body + "\n", {}, nullptr});
  return outputs;
}

}  // namespace tessmark::markdown_mirror
