// The mirror's file primitives: safe joins below a canonical base, digests, random tokens,
// atomic writes and new-file copies, and the trash with its receipts and cleanup. Every file
// the mirror touches in a folder the user owns is checked by digest right before it acts.
#include <algorithm>
#include <array>
#include <optional>
#include <unistd.h>

#include "markdown_mirror/mirror_internal.h"
#include "platform/file_facts.h"
#include "platform/folder_entries.h"
#include "platform/processes.h"
#include "support/clock.h"
#include "support/hash.h"

namespace tessmark::markdown_mirror {

// Resolves paths inside folders, writes files there, and cleans the trash so that a user's edit is
// not lost. Paths built from a relative name go through mirror_safe_join first, and the path it
// answers is then digested, written, moved or removed. New content goes into a temporary file
// beside its target and appears under the real name by one rename, while a sweep removes
// temporaries whose writer has died. A trashed copy gets a receipt in the state folder, and
// cleanup runs in two calls: a preview that answers a token, then a purge that rebuilds the same
// list and goes on only if the token still matches. The functions share no memory, so what they
// agree on lies in the folders and in the naming rules.
std::string os_text(std::error_code error) { return error.message(); }

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives an empty
// string, which the writers below refuse as an unsafe path.
std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Keeps empty pieces, so the callers must drop them: "a//b" gives "a", "", "b", a trailing slash
// adds one empty piece, and an empty text gives a single empty piece.
std::vector<std::string> split_components(std::string_view relative) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= relative.size()) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    out.emplace_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool is_link_or_folder(const platform::FileFacts& facts) {
  return facts.type == platform::FileType::kDirectory || facts.type == platform::FileType::kSymlink;
}

// The base must be absolute, exist and already be canonical; one that passes through a link
// resolves to a different path and is refused. Names are checked first, as text, and only then is
// the path walked on disk. With "a//./b" the result is base/a/b, while "./a", "a/../b" and "/a"
// fail. The last name may be absent, so callers must still handle a missing file.
MirrorResult<std::string> mirror_safe_join(const std::string& base, std::string_view relative, bool create) {
  if (base.empty() || base.front() != '/') return mirror_fail(kUnsafePath);
  auto canonical = platform::canonical_path(base);
  if (!canonical) return mirror_fail(os_text(canonical.error()));
  if (!same_path(*canonical, base)) return mirror_fail(kUnsafePath);
  if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string_view::npos ||
      relative.find(':') != std::string_view::npos)
    return mirror_fail(kUnsafePath);
  std::vector<std::string> parts;
  for (auto& part : split_components(relative)) {
    if (part.empty()) continue;  // repeated separators collapse
    if (part == ".") {
      if (parts.empty()) return mirror_fail(kUnsafePath);  // a leading "."
      continue;
    }
    if (part == "..") return mirror_fail(kUnsafePath);
    parts.push_back(std::move(part));
  }
  if (parts.empty()) return mirror_fail(kUnsafePath);
  std::string path = *canonical == "/" ? std::string() : *canonical;
  bool missing = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    path += "/" + parts[i];
    // Below a missing folder there is nothing to look up, so the remaining names are only
    // appended.
    if (missing) continue;
    auto facts = platform::path_facts(path, false);
    if (facts) {
      if (facts->type == platform::FileType::kSymlink) return mirror_fail(kUnsafePath);
      if (!last && facts->type != platform::FileType::kDirectory) return mirror_fail(kUnsafePath);
      // The result always stands for a file, so a folder in the last place is refused as well.
      if (last && facts->type == platform::FileType::kDirectory) return mirror_fail(kUnsafePath);
      continue;
    }
    if (facts.error() != std::errc::no_such_file_or_directory) return mirror_fail(os_text(facts.error()));
    // Only the folders on the way are made; the last name is left for the caller to create.
    if (!last && create) {
      if (auto e = platform::make_folder(path); e && e != std::errc::file_exists) return mirror_fail(os_text(e));
      continue;
    }
    missing = true;
  }
  return path;
}

// Compares the leading slash and the names, ignoring empty pieces and ".": "/a//b/" equals
// "/a/./b" but not "a/b". Nothing is looked up on disk, so links and ".." are not resolved.
bool same_path(const std::string& a, const std::string& b) {
  auto norm = [](const std::string& p) {
    std::vector<std::string> out;
    for (auto& c : split_components(p))
      if (!c.empty() && c != ".") out.push_back(c);
    return std::pair(!p.empty() && p.front() == '/', out);
  };
  return norm(a) == norm(b);
}

// Compares whole names rather than characters, so "/a/bc" is not inside "/a/b". A folder counts as
// inside itself. Links and ".." are not resolved, so pass paths that are already resolved.
bool path_inside(const std::string& path, const std::string& folder) {
  std::vector<std::string> a, b;
  for (auto& c : split_components(path))
    if (!c.empty() && c != ".") a.push_back(c);
  for (auto& c : split_components(folder))
    if (!c.empty() && c != ".") b.push_back(c);
  return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}

// A daily entry is keyed by its day alone, and its kind and id play no part. For a record, the
// hashed text has the same form as the one that replaces a private record's id in
// mirror_record_load, so the two must change together.
std::string mirror_entry_key(const EntryId& entry) {
  if (entry.day) return sha256_hex("daily:" + *entry.day);
  return sha256_hex(std::string(storage::record_kind_text(entry.kind)) + ":" + entry.id);
}

// Tells an absent file (none) from an empty one, which has a digest like any other content. The
// file is read in blocks, so its size does not decide the memory used.
MirrorResult<std::optional<std::string>> mirror_file_digest(const std::string& path) {
  auto facts = platform::path_facts(path, false);
  if (!facts) {
    if (facts.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return mirror_fail(os_text(facts.error()));
  }
  if (is_link_or_folder(*facts)) return mirror_fail(kUnsafePath);
  auto fd = platform::open_for_reading(path, true);
  // The path can change between the look-up and the open: a file that has vanished counts as
  // absent, and a link put in its place is refused as it would have been above.
  if (!fd) {
    if (fd.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    if (fd.error() == std::errc::too_many_symbolic_link_levels) return mirror_fail(kUnsafePath);
    return mirror_fail(os_text(fd.error()));
  }
  Sha256 hash;
  std::vector<char> block(65536);
  for (;;) {
    auto n = platform::read_some(fd->get(), block);
    if (!n) return mirror_fail(os_text(n.error()));
    if (*n == 0) break;
    hash.update(std::string_view(block.data(), *n));
  }
  auto digest = hash.finish();
  return std::optional<std::string>(to_hex(digest));
}

MirrorResult<std::string> mirror_random_token() {
  std::array<std::uint8_t, 16> bytes{};
  if (platform::random_bytes(bytes)) return mirror_fail(kRandomFailed);
  return to_hex(bytes);
}

namespace {
// Temporary files carry the writer's process id, so a sweep can tell a dead writer's
// leftover from a file that is still being written, and never touches a user's file.
constexpr std::string_view kTempPrefix = ".tessmark-mirror-";
constexpr std::string_view kTempSuffix = ".tmp";
}  // namespace

// Makes names such as ".tessmark-mirror-4321-aB3xYz.tmp". temporary_writer parses this exact form,
// so prefix, process id, dash, six letters or digits and suffix must change in both places. A
// taken name leads to a new draw, up to 64 times; other errors end at once.
MirrorResult<TempFile> mirror_temp_create(const std::string& folder) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::array<std::uint8_t, 6> bytes{};
    if (platform::random_bytes(bytes)) return mirror_fail(kRandomFailed);
    std::string name = std::string(kTempPrefix) + std::to_string(::getpid()) + "-";
    for (auto b : bytes) name += kAlphabet[b % kAlphabet.size()];
    name += kTempSuffix;
    const std::string path = (folder == "/" ? std::string() : folder) + "/" + name;
    auto fd = platform::create_new_file(path);
    if (fd) return TempFile(path, std::move(*fd));
    if (fd.error() != std::errc::file_exists) return mirror_fail(os_text(fd.error()));
  }
  return mirror_fail(os_text(std::make_error_code(std::errc::file_exists)));
}

// An unpersisted file is removed here, which is how each early return in the writers cleans up.
// After a successful persist the path is empty and the target stays.
TempFile::~TempFile() {
  fd_.reset();
  if (!path_.empty()) platform::remove_file(path_);
}

MirrorResult<void> TempFile::persist(const std::string& target, bool replace) {
  fd_.reset();
  auto e = replace ? platform::rename_replace(path_, target) : platform::rename_no_replace(path_, target);
  if (e) return mirror_fail("failed to persist temporary file: " + os_text(e));
  // Cleared only after the rename has worked; before that, the destructor still has to remove the
  // temporary file.
  path_.clear();
  platform::sync_folder(parent_of(target));
  return {};
}

// The temporary file is made in the target's own folder so that the rename stays within one file
// system. Without `replace`, an existing target makes the call fail and keeps its content.
MirrorResult<void> mirror_file_write_atomic(const std::string& target, std::string_view bytes, bool replace) {
  const std::string parent = parent_of(target);
  if (parent.empty()) return mirror_fail(kUnsafePath);
  auto temp = mirror_temp_create(parent);
  if (!temp) return mirror_fail(temp.error());
  if (auto e = platform::write_all(temp->fd(), bytes)) return mirror_fail(os_text(e));
  // Flushed before the rename, so that a crash cannot leave the target's name on content that
  // never reached the disk.
  if (auto e = platform::sync_file(temp->fd())) return mirror_fail(os_text(e));
  return temp->persist(target, replace);
}

// Copies block by block, so a large attachment is never held in memory whole. The last step is a
// rename that does not replace, so a file that appears at the target during the copy survives.
MirrorResult<void> mirror_file_copy_new(const std::string& source, const std::string& target) {
  const std::string parent = parent_of(target);
  if (parent.empty()) return mirror_fail(kUnsafePath);
  auto temp = mirror_temp_create(parent);
  if (!temp) return mirror_fail(temp.error());
  auto in = platform::open_for_reading(source, true);
  if (!in) return mirror_fail(os_text(in.error()));
  std::vector<char> block(8192);
  for (;;) {
    auto n = platform::read_some(in->get(), block);
    if (!n) return mirror_fail(os_text(n.error()));
    if (*n == 0) break;
    if (auto e = platform::write_all(temp->fd(), std::string_view(block.data(), *n))) return mirror_fail(os_text(e));
  }
  if (auto e = platform::sync_file(temp->fd())) return mirror_fail(os_text(e));
  if (!temp->persist(target, false)) return mirror_fail(kConflict);
  return {};
}

// Makes one level only, so the parent must exist. A link is refused even when it leads to a
// folder, and a folder made by someone else in the meantime is accepted.
MirrorResult<void> mirror_dir_ensure(const std::string& path) {
  auto facts = platform::path_facts(path, false);
  if (!facts) {
    if (facts.error() != std::errc::no_such_file_or_directory) return mirror_fail(os_text(facts.error()));
    if (auto e = platform::make_folder(path); e && e != std::errc::file_exists) return mirror_fail(os_text(e));
    return {};
  }
  if (facts->type != platform::FileType::kDirectory) return mirror_fail(kUnsafePath);
  return {};
}

bool path_exists_no_follow(const std::string& path) { return platform::path_facts(path, false).has_value(); }

namespace {
// The writer's process id when `name` is one of our temporary names.
std::optional<int> temporary_writer(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return std::nullopt;
  name.remove_prefix(kTempPrefix.size());
  name.remove_suffix(kTempSuffix.size());
  const auto dash = name.find('-');
  // What is left must be one to nine characters, a dash and exactly six more: in "4321-aB3xYz" the
  // dash is at 4 and 11 - 4 - 1 = 6. The limit of nine digits also keeps the number below within
  // an int.
  if (dash == 0 || dash == std::string_view::npos || dash > 9 || name.size() - dash - 1 != 6) return std::nullopt;
  int pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (!std::all_of(name.begin() + dash + 1, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  return pid;
}

// A leftover: its writer is gone. Our own process's files are being written now.
bool temporary_leftover(std::string_view name) {
  const auto pid = temporary_writer(name);
  return pid && *pid != ::getpid() && !platform::system_processes().process(*pid);
}
}  // namespace

// Goes down into subfolders but not through links, since the look-up does not follow them. Folders
// or files that cannot be read are passed over, and nothing is reported.
void mirror_sweep_temporaries(const std::string& folder) {
  auto names = platform::folder_names(folder);
  if (!names) return;
  for (const auto& name : *names) {
    const std::string path = folder + "/" + name;
    auto facts = platform::path_facts(path, false);
    if (!facts) continue;
    if (facts->type == platform::FileType::kDirectory) mirror_sweep_temporaries(path);
    else if (facts->is_regular() && temporary_leftover(name)) platform::remove_file(path);
  }
}

// ---- trash receipts ----

namespace {

std::string receipt_text(const Receipt& r) {
  return Json{{"path", r.path}, {"digest", r.digest}, {"created", r.created}}.dump(2);
}

// Preview and purge hash this text into the review token, so a change to its fields, their form or
// their order makes tokens given out earlier stop matching.
std::string receipt_list_json(const std::vector<Receipt>& list) {
  Json out = Json::array();
  for (const auto& r : list) out.push_back(Json{{"path", r.path}, {"digest", r.digest}, {"created", r.created}});
  return out.dump();
}

}  // namespace

// The receipt's file name is the digest of the trash path, so registering the same path again
// replaces the old receipt and restarts its age.
MirrorResult<void> mirror_trash_register(const std::string& state_dir, const std::string& trash_path,
                                         const std::string& digest) {
  const std::string folder = state_dir + "/trash";
  // The folder has to exist before the join, which resolves its base on disk.
  if (auto ok = mirror_dir_ensure(folder); !ok) return ok;
  const Receipt receipt{trash_path, digest, unix_now_ms()};
  auto file = mirror_safe_join(folder, sha256_hex(trash_path) + ".json", true);
  if (!file) return mirror_fail(file.error());
  if (auto facts = platform::path_facts(*file, false); facts && is_link_or_folder(*facts)) return mirror_fail(kUnsafePath);
  return mirror_file_write_atomic(*file, receipt_text(receipt), true);
}

// An absent file answers none, while wrong fields or types give kInvalidState, so a caller can
// tell a missing receipt from a damaged one.
MirrorResult<std::optional<Receipt>> mirror_trash_receipt_read(const std::string& path) {
  auto text = read_small_file(path, kMaxStateBytes);
  if (!text) return mirror_fail(text.error());
  if (!*text) return std::optional<Receipt>();
  auto doc = strict_object(**text, {"path", "digest", "created"}, true);
  if (!doc) return mirror_fail(kInvalidState);
  Receipt r;
  const JsonValue* p = member(*doc, "path");
  const JsonValue* d = member(*doc, "digest");
  const JsonValue* c = member(*doc, "created");
  if (!p || !d || !c || p->type != JsonValue::Type::kString || d->type != JsonValue::Type::kString) return mirror_fail(kInvalidState);
  auto created = json_i64(*c);
  if (!created) return mirror_fail(kInvalidState);
  r.path = p->text;
  r.digest = d->text;
  r.created = *created;
  return std::optional<Receipt>(std::move(r));
}

namespace {

// Lists at most the 50 oldest trashed copies that are due and still unchanged. One unreadable or
// inconsistent receipt fails the whole listing instead of being skipped.
MirrorResult<std::vector<Receipt>> trash_candidates(const std::string& root, const std::string& state_dir,
                                                    std::int64_t cutoff) {
  bool pending = false;
  auto scanned = mirror_state_entries(state_dir, false, [&](Entry& entry) -> MirrorResult<bool> {
    pending = entry.pending.has_value();
    // Answers false at the first entry with pending work, because `pending` is overwritten on each
    // call and a later entry would hide it.
    return !pending;
  });
  if (!scanned) return mirror_fail(scanned.error());
  if (pending) return std::vector<Receipt>();  // nothing is cleaned mid-write
  const std::string folder = state_dir + "/trash";
  if (!platform::path_facts(folder, false)) return std::vector<Receipt>();
  if (auto ok = mirror_dir_ensure(folder); !ok) return mirror_fail(ok.error());
  auto receipts = platform::folder_names(folder);
  if (!receipts) return mirror_fail(os_text(receipts.error()));
  std::vector<Receipt> list;
  for (const auto& name : *receipts) {
    if (!name.ends_with(".json")) continue;
    auto path = mirror_safe_join(folder, name, false);
    if (!path) return mirror_fail(path.error());
    auto receipt = mirror_trash_receipt_read(*path);
    if (!receipt) return mirror_fail(receipt.error());
    if (!*receipt) return mirror_fail(kInvalidState);
    const Receipt& r = **receipt;
    // A receipt must sit under the name derived from its own path and point below ".trash/", so a
    // damaged one cannot direct the cleanup at a page in use.
    if (name != sha256_hex(r.path) + ".json" || !r.path.starts_with(".trash/")) return mirror_fail(kInvalidState);
    // The cutoff itself is included: with 1000, a copy created at 1000 is due and one at 1001 is
    // not.
    if (r.created > cutoff) continue;
    auto copy = mirror_safe_join(root, r.path, false);
    if (!copy) return mirror_fail(copy.error());
    auto digest = mirror_file_digest(*copy);
    if (!digest) return mirror_fail(digest.error());
    // A copy that is gone or has been edited is left out, and its receipt stays where it is.
    if (!*digest || **digest != r.digest) continue;
    list.push_back(r);
    // Sorting by age and then path makes the list independent of the order in which the folder is
    // read, which the token needs. Cutting after each addition drops the newest, so 120 due copies
    // take three rounds of preview and purge: 50, 50 and 20.
    std::stable_sort(list.begin(), list.end(), [](const Receipt& a, const Receipt& b) {
      return a.created != b.created ? a.created < b.created : a.path < b.path;
    });
    if (list.size() > 50) list.resize(50);
  }
  return list;
}

}  // namespace

// Checks the digest, moves the copy to a fresh random folder, and checks again there before
// removing it. The second check catches an edit made between the first one and the move.
MirrorResult<void> mirror_trash_delete(const std::string& root, const std::string& state_dir, const Receipt& receipt) {
  auto copy = mirror_safe_join(root, receipt.path, false);
  if (!copy) return mirror_fail(copy.error());
  auto digest = mirror_file_digest(*copy);
  if (!digest) return mirror_fail(digest.error());
  if (!*digest || **digest != receipt.digest) return mirror_fail(kConflict);
  auto token = mirror_random_token();
  if (!token) return mirror_fail(token.error());
  // Creates ".trash/<token>" but not "deleting", which is the name the copy takes in the rename.
  auto staging = mirror_safe_join(root, ".trash/" + *token + "/deleting", true);
  if (!staging) return mirror_fail(staging.error());
  if (auto e = platform::rename_no_replace(*copy, *staging)) return mirror_fail(os_text(e));
  auto moved = mirror_file_digest(*staging);
  if (!moved) return mirror_fail(moved.error());
  if (*moved && **moved == receipt.digest) {
    if (auto e = platform::remove_file(*staging)) return mirror_fail(os_text(e));
    // The receipt goes after the copy. If the work stops in between, the leftover receipt finds no
    // file and is skipped by later listings; the other order could leave a copy with no receipt.
    auto file = mirror_safe_join(state_dir + "/trash", sha256_hex(receipt.path) + ".json", false);
    if (!file) return mirror_fail(file.error());
    if (auto e = platform::remove_file(*file)) return mirror_fail(os_text(e));
    return {};
  }
  // Changed between the two checks: back to its place, never over something new.
  if (path_exists_no_follow(*copy)) return mirror_fail(kConflict);
  // A hard link fails if the name has been taken since the check above, where a replacing rename
  // would overwrite. The staged name goes only afterwards, so the content has a name throughout.
  if (auto e = platform::hard_link(*staging, *copy)) return mirror_fail(os_text(e));
  if (auto e = platform::remove_file(*staging)) return mirror_fail(os_text(e));
  // Still a conflict although the file is back in place, because nothing was deleted.
  return mirror_fail(kConflict);
}

// Deletes nothing. The token covers each receipt's path, digest and creation time; the byte total
// is only summed for the answer. A copy that vanishes after the listing makes the preview fail.
MirrorResult<Review> mirror_cleanup_preview(const std::string& root, const std::string& state_dir, std::int64_t cutoff) {
  auto list = trash_candidates(root, state_dir, cutoff);
  if (!list) return mirror_fail(list.error());
  Review review;
  for (const auto& r : *list) {
    auto path = mirror_safe_join(root, r.path, false);
    if (!path) return mirror_fail(path.error());
    auto facts = platform::path_facts(*path, true);
    if (!facts) return mirror_fail(os_text(facts.error()));
    review.bytes += facts->size;
  }
  review.token = sha256_hex(receipt_list_json(*list));
  review.count = list->size();
  review.cutoff = cutoff;
  return review;
}

MirrorResult<std::uint64_t> mirror_cleanup_purge(const std::string& root, const std::string& state_dir,
                                                 const Review& review) {
  // Uses the cutoff from the review, not the present time, so copies that have come due since do
  // not alter the list.
  auto list = trash_candidates(root, state_dir, review.cutoff);
  if (!list) return mirror_fail(list.error());
  if (sha256_hex(receipt_list_json(*list)) != review.token) return mirror_fail(kSettingsChanged);
  std::uint64_t deleted = 0;
  for (const auto& r : *list) {
    // Stops at the first failure without answering a count. Earlier deletions stand, so the old
    // token no longer fits and a new preview is needed.
    if (auto ok = mirror_trash_delete(root, state_dir, r); !ok) return mirror_fail(ok.error());
    ++deleted;
  }
  return deleted;
}

}  // namespace tessmark::markdown_mirror
