// Daily notes: one page per local day gathering that day's mirrored records, written through
// the same guarded write as record pages; a day without records loses its note to the trash,
// and each note keeps only its three latest replaced versions there.
#include "markdown_mirror/mirror_internal.h"
#include "support/hash.h"

namespace tessmark::markdown_mirror {

namespace {

// Builds one page per local day from the records that the pass has already mirrored. Records are
// grouped by day and sorted, and each day is matched with its entry from earlier passes, which is
// then removed from the map. A fingerprint over the day's pages decides whether the note can be
// skipped; otherwise the records are read again and the text goes through the guarded write. The
// entries left in the map are days that gathered nothing, and their files are retired. The pass
// context carries the cache, the counters and the flags, so record pages must be done first.
constexpr std::size_t kDailyLimit = 33554432;

// The key leads back into context.mirrored; the time is kept beside it for sorting.
struct DayItem {
  std::int64_t time = 0;
  std::string key;
};

// Pads hours and minutes to two digits: 7 gives "07" and 12 gives "12".
std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Deletes a trashed version only while it matches its receipt, which is found by the hash of the
// trash path. If the receipt names another path, or the digest shows that the copy was changed
// since, the copy stays.
void delete_evicted(PassContext& context, const std::string& trash) {
  auto file = mirror_safe_join(context.state_dir + "/trash", sha256_hex(trash) + ".json", false);
  if (!file) return;
  auto receipt = mirror_trash_receipt_read(*file);
  if (!receipt || !*receipt || (*receipt)->path != trash || trash.size() < 7 || !trash.starts_with(".trash/")) return;
  auto copy = mirror_safe_join(context.root, trash, false);
  if (!copy) return;
  auto digest = mirror_file_digest(*copy);
  if (!digest || !*digest || **digest != (*receipt)->digest) return;
  (void)mirror_trash_delete(context.root, context.state_dir, **receipt);  // failures leave it for a cleanup
}

MirrorResult<void> render_note(PassContext& context, const std::string& day, std::vector<DayItem>& items, Entry& entry) {
  // An interrupted write must be settled first, since the steps below rely on entry.files.
  if (auto ok = mirror_pending_settle(context.root, context.state_dir, entry); !ok) return ok;
  Json pages = Json::array();
  // The keys come from context.mirrored itself, so this lookup doesn't add an empty element.
  for (const auto& item : items) pages.push_back(Json::array({item.key, context.mirrored[item.key].fingerprint}));
  // Covers the language, the settings, the day and each page's fingerprint in sorted order, so a
  // change in one of them causes a new rendering.
  const std::string fingerprint =
      sha256_hex(Json::array({2, context.language, context.config_revision, day, pages}).dump());
  const std::string key = mirror_entry_key(entry.identity());
  // The skip needs both the stored projection and the seen cache to agree, with nothing pending. A
  // full verification renders regardless.
  if (!context.full_verification && !entry.pending && entry.projection == fingerprint &&
      mirror_seen_matches(*context.cache, key, fingerprint, context.root, entry.files, std::nullopt))
    return {};
  ++context.status->verified;
  std::string body = "# " + day + "\n";
  std::size_t listed = 0;
  bool all_current = true;
  std::set<std::string> related_set;
  // Carries mirror errors out of the callback, whose own result can hold only storage errors. The
  // callback then returns success, so this must be checked before the body is used.
  std::optional<std::string> failure;
  auto read = records::record_read_transaction(*context.store, [&](storage::Connection& conn) -> storage::StorageResult<void> {
    for (const auto& item : items) {
      if (context.cancelled()) {
        failure = kCancelled;
        return {};
      }
      const auto& mirrored = context.mirrored[item.key];
      auto loaded = mirror_record_load(conn, context.data_dir, context.config, mirrored.entry.kind, mirrored.entry.id);
      if (!loaded) return std::unexpected(loaded.error());
      // A record deleted since its page was written is passed over. If that happens to all of
      // them, listed stays 0 and the note is retired below.
      if (!*loaded) continue;
      if (auto filled = mirror_related_fill(context, conn, **loaded, mirrored.entry.kind, mirrored.entry.id, true); !filled)
        return std::unexpected(filled.error());
      auto links = mirror_related_links(context, **loaded);
      if (!links) {
        failure = links.error();
        return {};
      }
      std::vector<std::string> entry_links;
      for (const auto& target : *links) {
        // The note already lies in the daily folder, so that prefix of 6 characters is cut:
        // "daily/2024-05-01.md" becomes "./2024-05-01.md".
        entry_links.push_back("./" + (target.starts_with("daily/") ? target.substr(6) : target));
        // Keeps the note from listing itself. The set also removes duplicates and fixes the order,
        // so equal input gives equal text.
        if (target != "daily/" + day + ".md") related_set.insert(target);
      }
      auto page_fp = mirror_page_fingerprint(context, **loaded, *links);
      if (!page_fp) {
        failure = page_fp.error();
        return {};
      }
      // The record changed after its page was written in this pass. The note is still written, but
      // not marked as up to date.
      if (*page_fp != mirrored.fingerprint) all_current = false;
      std::optional<std::string> embed;
      if (mirror_image_source(**loaded))
        for (const auto& [path, digest] : mirrored.entry.files)
          if (path.size() >= 12 && path.starts_with("attachments/")) {
            // Only the first attachment is embedded. The plain form climbs one level because the
            // note lies in the daily folder.
            embed = context.config.obsidian_links ? "![[" + path + "]]" : "![](../" + path + ")";
            break;
          }
      auto t = mirror_local_datetime((*loaded)->record.timestamp);
      auto title = mirror_record_title(context.language, **loaded);
      if (!t || !title) {
        failure = !t ? t.error() : title.error();
        return {};
      }
      const std::string label = *title ? **title : mirror_kind_label(context.language, (*loaded)->record.kind);
      body += "\n## " + two(t->hour) + ":" + two(t->minute) + " \u00b7 " + label + "\n\n" +
              mirror_links_render(context, **loaded, embed, entry_links, 3) + "\n";
      // Tested after each record, so an oversized day stops early; the full text is tested again
      // once the front matter is added.
      if (body.size() > kDailyLimit) {
        failure = "mirror_daily_too_large";
        return {};
      }
      ++listed;
    }
    return {};
  });
  if (!read) return mirror_fail(read.error().display());
  if (failure) return mirror_fail(*failure);
  std::string related_line;
  if (!related_set.empty()) {
    Json list = Json::array();
    // The JSON dump puts quotes around each target; unquoted, YAML would read the double brackets
    // as nested lists.
    for (const auto& target : related_set) list.push_back(context.config.obsidian_links ? "[[" + target + "]]" : target);
    related_line = "related: " + list.dump() + "\n";
  }
  const std::string text = "---\ndate: " + day + "\nsource: Tessmark\n" + related_line + "---\n\n" + body;
  if (text.size() > kDailyLimit) return mirror_fail("mirror_daily_too_large");
  if (listed > 0) {
    auto outcome = mirror_file_write_guarded(context.root, context.state_dir, entry, "daily/" + day + ".md", text);
    if (!outcome) return mirror_fail(outcome.error());
    if (outcome->written) ++context.status->written;
    // A replaced version went to the trash; the push returns the older versions that no longer fit
    // this note's history.
    if (outcome->trash)
      for (const auto& evicted : mirror_trash_history_push(*context.cache, key, *outcome->trash))
        delete_evicted(context, evicted);
  } else {
    // The paths are copied first because retiring works on the same entry and may change the map
    // being walked.
    std::vector<std::string> paths;
    for (const auto& [path, digest] : entry.files) paths.push_back(path);
    for (const auto& path : paths) {
      auto moved = mirror_file_retire(context.root, context.state_dir, entry, path, std::nullopt);
      if (!moved) return mirror_fail(moved.error());
      if (*moved) ++context.status->retired;
    }
  }
  // Leaves the projection as it was and forgets the cached state, so the next pass renders this
  // day again.
  if (!all_current) {
    context.incomplete = true;
    mirror_seen_forget(*context.cache, key);
    return {};
  }
  if (!entry.files.empty() && entry.projection != fingerprint) {
    entry.projection = fingerprint;
    if (auto ok = mirror_state_entry_write(context.state_dir, entry); !ok) return ok;
  }
  // Comes last, after the entry is stored, so a failed state write isn't remembered as done.
  mirror_seen_update(*context.cache, key, fingerprint, context.root, entry.files, std::nullopt);
  return {};
}

// A cancelled day also marks the pass as incomplete and failed, but isn't recorded as an issue.
void day_failed(PassContext& context, const Entry& entry, const std::string& text) {
  context.incomplete = true;
  context.failed = true;
  mirror_seen_forget(*context.cache, mirror_entry_key(entry.identity()));
  if (text != kCancelled) mirror_issue_record(*context.status, entry, text);
}

}  // namespace

// Uses up the map passed in: entries of rendered days are moved out. Cancelling returns success
// and leaves the remaining days untouched.
MirrorResult<void> mirror_daily_notes_write(PassContext& context, std::map<std::string, Entry>& daily) {
  std::map<std::string, std::vector<DayItem>> days;
  for (const auto& [key, mirrored] : context.mirrored) {
    if (mirrored.fingerprint.empty()) continue;  // failed this pass: not listed until it is written
    auto day = mirror_local_day(mirrored.time);
    // Grouping ends before the first note is written, so a failure here leaves all notes as they
    // were.
    if (!day) return mirror_fail(day.error());
    days[*day].push_back({mirrored.time, key});
  }
  for (auto& [day, items] : days) {
    if (context.cancelled()) return {};
    // The key breaks ties between equal times. A full order is needed because the fingerprint
    // depends on the sequence.
    std::sort(items.begin(), items.end(),
              [](const DayItem& a, const DayItem& b) { return a.time != b.time ? a.time < b.time : a.key < b.key; });
    Entry entry;
    if (auto it = daily.find(day); it != daily.end()) {
      entry = std::move(it->second);
      daily.erase(it);
    } else {
      entry.day = day;
      entry.id = day;
    }
    // Done before rendering, so a day that fails is confirmed as well.
    context.confirmed.insert(mirror_entry_key(entry.identity()));
    if (auto ok = render_note(context, day, items, entry); !ok) day_failed(context, entry, ok.error());
  }
  // What remains are days that gathered no items in this pass.
  for (auto& [day, entry] : daily) {
    if (context.cancelled()) return {};
    if (auto ok = mirror_pending_settle(context.root, context.state_dir, entry); !ok) {
      mirror_issue_record(*context.status, entry, ok.error());
      continue;
    }
    std::vector<std::string> paths;
    for (const auto& [path, digest] : entry.files) paths.push_back(path);
    for (const auto& path : paths) {
      auto moved = mirror_file_retire(context.root, context.state_dir, entry, path, std::nullopt);
      if (!moved) {
        mirror_issue_record(*context.status, entry, moved.error());
        // Gives up on this day's other files only; the loop goes on with the next day.
        break;
      }
      if (*moved) ++context.status->retired;
    }
  }
  return {};
}

}  // namespace tessmark::markdown_mirror
