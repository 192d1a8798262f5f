// The receive ledger, placement without replacing, roll back and the start-up recovery.
#include "lan_sync/data/received_files.h"

#include <array>
#include <mutex>
#include <vector>

#include "lan_sync/wire/crypto.h"
#include "platform/file_facts.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::lan_sync {
namespace {

using platform::EntryType;

// The order is part of the reader's logic: receive_ledger_entry_read picks the fields by index, so
// a new or moved key needs the same change there.
constexpr std::string_view kEntryKeys[] = {"version", "application", "target", "temporary", "nonce", "sha256", "size"};
constexpr std::size_t kHashChunk = 524'288;
// Keeps threads of this process from creating or checking the marker at the same time. It is
// released once the ledger is open; a running receive is guarded by the lock on its entry file.
std::mutex ledger_mutex;

bool lower_hex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Keeps empty parts, so "a//b" gives three and an empty path gives one; the callers' component
// checks can then refuse them. The parts are views into path, which must outlive them.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool plain_component(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

// From the file's start whatever its offset, up to a block past `max_bytes`.
LanResult<std::string> read_whole(int fd, std::size_t max_bytes) {
  std::string out;
  std::array<char, 4096> buf{};
  // Allows the text to grow past the limit so that the caller can see it was exceeded. With a
  // limit of 128, a 200-byte file comes back whole and fails the caller's own test.
  while (out.size() <= max_bytes) {
    auto n = platform::read_at(fd, out.size(), buf);
    if (!n) return lan_fail(LanFailure::kFileUnavailable);
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

// Sixteen bytes become 32 hex digits, the length the entry reader demands of a nonce.
LanResult<std::string> random_hex_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  if (!random_bytes(bytes)) return lan_fail(LanFailure::kCryptoFailed);
  return to_hex(bytes);
}

// The SHA-256 of an open file read from its start, or why it is not the expected file.
LanStatus verify_content(int fd, const ReceiveLedgerEntry& entry) {
  Sha256 hash;
  std::vector<char> buf(kHashChunk);
  // Serves as both the byte count and the next read offset, so the descriptor's own position does
  // not matter.
  std::uint64_t total = 0;
  for (;;) {
    auto n = platform::read_at(fd, total, buf);
    if (!n) return lan_fail(LanFailure::kFileUnavailable);
    if (*n == 0) break;
    total += *n;
    // Stops as soon as the file proves longer than recorded, without hashing the rest.
    if (total > entry.size) return lan_fail(LanFailure::kFileChanged);
    hash.update(std::string_view(buf.data(), *n));
  }
  if (total != entry.size || to_hex(hash.finish()) != entry.sha256) return lan_fail(LanFailure::kFileHashMismatch);
  return {};
}

// Removes a regular file if it is there; a folder or a link there is not touched.
LanStatus remove_regular_file_if_present(int folder, std::string_view name) {
  auto facts = platform::entry_facts(folder, name);
  if (!facts) return lan_fail(LanFailure::kFileUnavailable);
  // A missing file counts as done, so a clean-up that was interrupted can simply be repeated.
  if (facts->type == EntryType::kMissing) return {};
  if (facts->type != EntryType::kFile) return lan_fail(LanFailure::kFileNotRegular);
  // The platform calls of this kind return an error value, so a true condition means failure.
  if (platform::remove_file_at(folder, name)) return lan_fail(LanFailure::kFileWriteFailed);
  return {};
}

std::string parent_of(std::string_view managed) { return std::string(managed.substr(0, managed.rfind('/'))); }
std::string name_of(std::string_view managed) { return std::string(managed.substr(managed.rfind('/') + 1)); }

}  // namespace

// Writes the fields in the order of kEntryKeys. The && chain stops at the first field that cannot
// be written.
std::string receive_ledger_entry_json(const ReceiveLedgerEntry& e) {
  BoundedJsonWriter w(kUnboundedBudget);
  JsonObjectWriter o(w);
  o.uint_field("version", e.version) && o.str_field("application", e.application) &&
      o.str_field("target", e.target) && o.str_field("temporary", e.temporary) && o.str_field("nonce", e.nonce) &&
      o.str_field("sha256", e.sha256) && o.uint_field("size", e.size) && o.end();
  return std::string(w.text());
}

// Has three outcomes: an empty optional for an empty file, an error for an entry that fails a
// check, and the entry itself. Callers act on the paths it names, including deletion, so nothing
// is returned half-checked.
LanResult<std::optional<ReceiveLedgerEntry>> receive_ledger_entry_read(std::string_view text,
                                                                       std::string_view expected_name) {
  // The entry file is created first and filled later, so a stop in between leaves it empty. No
  // temporary file exists at that point.
  if (text.empty()) return std::optional<ReceiveLedgerEntry>();
  if (text.size() > kReceiveEntryMaxBytes) return lan_fail(LanFailure::kFileInvalid);
  auto parsed = json_read_strict(text);
  if (!parsed) return lan_fail(LanFailure::kFileInvalid);
  auto fields = json_record_fields(*parsed, "ReceiveLedgerEntry", kEntryKeys, 7);
  if (!fields) return lan_fail(LanFailure::kFileInvalid);
  ReceiveLedgerEntry e;
  // Each field must be present before the lines below dereference it.
  for (std::size_t i = 0; i < 7; ++i)
    if (!json_require((*fields)[i], kEntryKeys[i])) return lan_fail(LanFailure::kFileInvalid);
  auto version = json_take_u32(*(*fields)[0], "version");
  auto application = json_take_string(*(*fields)[1], "application");
  auto target = json_take_string(*(*fields)[2], "target");
  auto temporary = json_take_string(*(*fields)[3], "temporary");
  auto nonce = json_take_string(*(*fields)[4], "nonce");
  auto sha256 = json_take_string(*(*fields)[5], "sha256");
  auto size = json_take_u64(*(*fields)[6], "size");
  if (!version || !application || !target || !temporary || !nonce || !sha256 || !size)
    return lan_fail(LanFailure::kFileInvalid);
  e = ReceiveLedgerEntry{*version, *application, *target, *temporary, *nonce, *sha256, *size};
  auto normal = lan_receive_check_managed_path(e.target);
  if (!normal) return std::unexpected(normal.error());
  // Besides the ranges, the fields must agree with each other: the temporary name has to come from
  // the nonce and the entry's file name from the target's hash. An entry renamed to belong to
  // another target is therefore refused. The size limit is 8 GiB.
  if (e.version != 1 || e.application != kReceiveApplication || *normal != e.target || e.size > 8'589'934'592ULL ||
      !lower_hex(e.sha256, 64) || !lower_hex(e.nonce, 32) || e.temporary != ".receive-" + e.nonce ||
      sha256_hex(e.target) + ".json" != expected_name)
    return lan_fail(LanFailure::kFileInvalid);
  return std::optional<ReceiveLedgerEntry>(std::move(e));
}

// Accepts names that are usable on Windows as well as here. The limit counts bytes, so a name in a
// multi-byte script reaches 240 with fewer characters.
bool validate_managed_file_name(std::string_view name) {
  if (name.empty() || name.size() > 240 || name.back() == ' ' || name.back() == '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto b = static_cast<unsigned char>(name[i]);
    // The last test catches the control characters U+0080 to U+009F, which UTF-8 writes as C2
    // followed by 80 to 9F. It relies on the text being valid UTF-8.
    if (b < 0x20 || b == 0x7F || (b == 0xC2 && i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xE0) == 0x80))
      return false;
  }
  if (name.find_first_of("<>:\"/\\|?*") != std::string_view::npos) return false;
  std::u32string stem;
  // Only the part before the first dot is compared, so "con.tar.gz" yields "CON" and is refused.
  for (char32_t cp : utf8_code_points(name.substr(0, name.find('.')))) {
    if (cp >= 'a' && cp <= 'z') cp -= 32;
    if (cp == 0x131) cp = 'I';  // dotless i is the one other letter whose upper case is in these names
    stem.push_back(cp);
  }
  for (std::u32string_view reserved : {U"CON", U"PRN", U"AUX", U"NUL", U"CONIN$", U"CONOUT$"})
    if (stem == reserved) return false;
  // Exactly four code points are needed: "com1.txt" is refused, while "com10.txt" passes. The
  // superscript digits count as digits here.
  if (stem.size() == 4 && (stem.starts_with(U"COM") || stem.starts_with(U"LPT"))) {
    char32_t last = stem[3];
    if ((last >= '0' && last <= '9') || last == U'¹' || last == U'²' || last == U'³') return false;
  }
  return true;
}

// Accepts one fixed shape of five parts, so a checked path cannot contain ".." or an extra folder.
// The UTF-8 test comes first because the name check depends on it. The text is returned unaltered.
LanResult<std::string> lan_receive_check_managed_path(std::string_view managed) {
  if (!is_valid_utf8(managed)) return lan_fail(LanFailure::kFileInvalid);
  auto parts = split(managed);
  if (parts.size() != 5 || parts[0] != "assets" || parts[1] != "files" ||
      (parts[2] != "lan-sync" && parts[2] != "lan-transfer") || !lower_hex(parts[3], 64) ||
      !validate_managed_file_name(parts[4]))
    return lan_fail(LanFailure::kFileInvalid);
  return std::string(managed);
}

// Walks down one component at a time from an open folder, so each step is looked up in the folder
// just opened. With create set, missing folders are made on the way; otherwise a missing one is an
// error.
LanResult<UniqueFd> resolve_dir_under_base(int base, std::string_view relative, bool create) {
  // Works on a duplicate, so the caller's own descriptor stays open and the result can be owned
  // separately.
  auto first = platform::duplicate_fd(base);
  if (!first) return lan_fail(LanFailure::kFileUnavailable);
  UniqueFd current = std::move(*first);
  // Needed before the loop, because splitting an empty path gives one empty part, which would be
  // refused.
  if (relative.empty()) return current;
  for (std::string_view part : split(relative)) {
    if (!plain_component(part)) return lan_fail(LanFailure::kFileInvalid);
    auto facts = platform::entry_facts(current.get(), part);
    if (!facts) return lan_fail(LanFailure::kFileUnavailable);
    if (facts->type == EntryType::kMissing && !create) return lan_fail(LanFailure::kFileUnavailable);
    // A file or link in the way is reported as invalid before opening is tried. The error test
    // after the open gives the same answer if the entry changed in the meantime.
    if (facts->type != EntryType::kMissing && facts->type != EntryType::kFolder) return lan_fail(LanFailure::kFileInvalid);
    auto next = platform::open_child_folder(current.get(), part, create);
    if (!next) {
      if (next.error() == std::errc::too_many_symbolic_link_levels || next.error() == std::errc::not_a_directory)
        return lan_fail(LanFailure::kFileInvalid);
      return lan_fail(create ? LanFailure::kFileWriteFailed : LanFailure::kFileUnavailable);
    }
    current = std::move(*next);
  }
  return current;
}

// Opens the ledger folder and proves by its marker file that it belongs to this program. With
// create false, a missing folder or marker is an error and nothing is written.
LanResult<UniqueFd> lan_receive_ledger_open(int data_dir, bool create) {
  std::lock_guard lock(ledger_mutex);
  UniqueFd ledger;
  LAN_TRY_ASSIGN(ledger, resolve_dir_under_base(data_dir, kReceiveLedgerPath, create));
  auto marker = platform::entry_facts(ledger.get(), kReceiveLedgerMarker);
  if (!marker) return lan_fail(LanFailure::kFileUnavailable);
  if (marker->type == EntryType::kMissing) {
    if (!create) return lan_fail(LanFailure::kFileInvalid);
    auto names = platform::list_folder(ledger.get());
    if (!names) return lan_fail(LanFailure::kFileUnavailable);
    if (!names->empty()) return lan_fail(LanFailure::kFileInvalid);  // never adopt a folder we did not mark
    auto fd = platform::create_new_file_at(ledger.get(), kReceiveLedgerMarker);
    if (!fd || platform::write_all(fd->get(), kReceiveLedgerMarkerText) || platform::sync_fd(fd->get()))
      return lan_fail(LanFailure::kFileWriteFailed);
    // Looked up again so that a marker just written passes through the same checks as an old one.
    marker = platform::entry_facts(ledger.get(), kReceiveLedgerMarker);
    if (!marker) return lan_fail(LanFailure::kFileUnavailable);
  }
  // The size is checked before reading, and the text must then match exactly, so a longer file
  // cannot pass by its beginning.
  if (marker->type != EntryType::kFile || marker->identity.size > 128) return lan_fail(LanFailure::kFileInvalid);
  auto fd = platform::open_file_at(ledger.get(), kReceiveLedgerMarker, false);
  if (!fd) return lan_fail(LanFailure::kFileUnavailable);
  std::string text;
  LAN_TRY_ASSIGN(text, read_whole(fd->get(), 128));
  if (text != kReceiveLedgerMarkerText) return lan_fail(LanFailure::kFileInvalid);
  return ledger;
}

// Dropping an unfinished receive undoes it. The ledger entry is removed only if that succeeded;
// otherwise it stays on disk for lan_receive_recover.
PendingReceive::~PendingReceive() {
  if (done_) return;
  if (roll_back()) (void)finish();
}

// Opening the folder is the whole check; the descriptor is released again on return.
LanStatus PendingReceive::check_target_dir() {
  UniqueFd dir;
  LAN_TRY_ASSIGN(dir, resolve_dir_under_base(data_dir_.get(), parent_of(entry_.target), false));
  return {};
}

// Gives the temporary file its final name. It must still be a regular file of the expected size,
// and the rename refuses to replace a file that already has the target name.
LanStatus PendingReceive::publish() {
  if (done_) return lan_fail(LanFailure::kFileNotReady);
  UniqueFd dir;
  LAN_TRY_ASSIGN(dir, resolve_dir_under_base(data_dir_.get(), parent_of(entry_.target), false));
  auto temp = platform::entry_facts(dir.get(), entry_.temporary);
  if (!temp || temp->type == EntryType::kMissing) return lan_fail(LanFailure::kFileUnavailable);
  if (temp->type != EntryType::kFile) return lan_fail(LanFailure::kFileNotRegular);
  if (temp->identity.size != entry_.size) return lan_fail(LanFailure::kFileChanged);
  if (platform::rename_no_replace_at(dir.get(), entry_.temporary, file_name_)) return lan_fail(LanFailure::kFileWriteFailed);
  // The rename is a change to the folder, so the folder is what has to be synced for the new name
  // to last.
  if (platform::sync_fd(dir.get())) return lan_fail(LanFailure::kFileWriteFailed);
  auto placed = platform::entry_facts(dir.get(), file_name_);
  if (!placed || placed->type == EntryType::kMissing) return lan_fail(LanFailure::kFileUnavailable);
  if (placed->type != EntryType::kFile) return lan_fail(LanFailure::kFileNotRegular);
  // Recorded last, so a failure after the rename leaves it empty and roll_back then checks the
  // content before deleting.
  placed_ = placed->identity;
  return {};
}

// Removes what this receive put on disk, unless the store has registered the target. Success means
// the entry can go; an error means something could not be settled and the entry must stay.
LanStatus PendingReceive::roll_back() {
  UniqueFd dir;
  LAN_TRY_ASSIGN(dir, resolve_dir_under_base(data_dir_.get(), parent_of(entry_.target), false));
  LAN_TRY(remove_regular_file_if_present(dir.get(), entry_.temporary));
  auto target = platform::entry_facts(dir.get(), file_name_);
  if (!target) return lan_fail(LanFailure::kFileUnavailable);
  if (target->type == EntryType::kMissing) return {};
  if (target->type != EntryType::kFile) return lan_fail(LanFailure::kFileNotRegular);
  bool registered = false;
  LAN_TRY_ASSIGN(registered, registry_->is_registered(entry_.target));
  // A registered file belongs to the store, so it is kept and the receive counts as settled.
  if (registered) return {};
  if (target->identity.size != entry_.size) return lan_fail(LanFailure::kFileChanged);
  // The identity noted by publish is proof enough that the file is ours. Without it, as after a
  // restart, the content is hashed against the entry so that a different file is not deleted.
  if (!placed_ || *placed_ != target->identity) {
    auto fd = platform::open_file_at(dir.get(), file_name_, false);
    if (!fd) return lan_fail(LanFailure::kFileUnavailable);
    LAN_TRY(verify_content(fd->get(), entry_));
  }
  platform::FileIdentity seen = target->identity;
  // Held against the store's writes from the second look until the file is gone, so a
  // registration of this path cannot commit in between.
  return registry_->while_held(entry_.target, [&](bool now_registered) -> LanStatus {
    if (now_registered) return {};
    // The folder is opened afresh and the file compared with the identity seen before, because
    // hashing can take long enough for either to change.
    UniqueFd again;
    LAN_TRY_ASSIGN(again, resolve_dir_under_base(data_dir_.get(), parent_of(entry_.target), false));
    auto facts = platform::entry_facts(again.get(), file_name_);
    if (!facts) return lan_fail(LanFailure::kFileUnavailable);
    if (facts->type != EntryType::kFile) return lan_fail(LanFailure::kFileNotRegular);
    if (facts->identity != seen) return lan_fail(LanFailure::kFileChanged);
    return remove_regular_file_if_present(again.get(), file_name_);
  });
}

// Deletes the entry before releasing its descriptor, which holds the lock. If the deletion fails,
// done_ stays false and the receive remains pending.
LanStatus PendingReceive::finish() {
  if (platform::remove_file_at(ledger_.get(), entry_name_)) return lan_fail(LanFailure::kFileWriteFailed);
  (void)platform::sync_fd(ledger_.get());
  entry_fd_.reset();
  done_ = true;
  return {};
}

// To be called after the target has been registered. If it is not registered yet, the call fails
// and the receive stays pending, so dropping it would still remove the file. A repeated call
// succeeds without doing anything.
LanStatus PendingReceive::confirm() {
  if (done_) return {};
  bool registered = false;
  LAN_TRY_ASSIGN(registered, registry_->is_registered(entry_.target));
  if (!registered) return lan_fail(LanFailure::kFileNotReady);
  UniqueFd dir;
  LAN_TRY_ASSIGN(dir, resolve_dir_under_base(data_dir_.get(), parent_of(entry_.target), false));
  // After a normal publish the temporary name is already gone, and this then does nothing.
  LAN_TRY(remove_regular_file_if_present(dir.get(), entry_.temporary));
  return finish();
}

// Variant for callers that write the content themselves: it creates the temporary file and passes
// them its descriptor.
LanResult<std::unique_ptr<PendingReceive>> lan_store_received_file(
    const std::string& data_dir, std::string_view managed_path, std::string_view sha256, std::uint64_t size,
    const std::function<LanStatus(int fd)>& write_content, ReceiveRegistry& registry) {
  return lan_store_received_file_placed(
      data_dir, managed_path, sha256, size,
      [&](int folder, const std::string& name) -> LanResult<UniqueFd> {
        auto temp = platform::create_new_file_at(folder, name);
        if (!temp) return lan_fail(LanFailure::kFileWriteFailed);
        // On failure the partly written file stays behind for now. The receive is already pending
        // at this point, so its roll back removes it.
        LAN_TRY(write_content(temp->get()));
        return std::move(*temp);
      },
      registry);
}

// Runs a receive in a fixed order: lock the entry, settle an older attempt, record the new one,
// place the content, then publish. The returned object is still pending, and the caller has to
// register the target and call confirm().
LanResult<std::unique_ptr<PendingReceive>> lan_store_received_file_placed(
    const std::string& data_dir, std::string_view managed_path, std::string_view sha256, std::uint64_t size,
    const std::function<LanResult<UniqueFd>(int folder, const std::string& name)>& place_content,
    ReceiveRegistry& registry) {
  std::string target;
  LAN_TRY_ASSIGN(target, lan_receive_check_managed_path(managed_path));
  if (size > 8'589'934'592ULL) return lan_fail(LanFailure::kFileTooLarge);
  if (!lower_hex(sha256, 64)) return lan_fail(LanFailure::kFileInvalid);
  auto data = platform::open_folder_no_follow(data_dir);
  if (!data) return lan_fail(LanFailure::kStorageUnavailable);
  UniqueFd dir;
  LAN_TRY_ASSIGN(dir, resolve_dir_under_base(data->get(), parent_of(target), true));
  UniqueFd ledger;
  LAN_TRY_ASSIGN(ledger, lan_receive_ledger_open(data->get(), true));

  std::unique_ptr<PendingReceive> r(new PendingReceive());
  r->registry_ = &registry;
  // Derived from the target, so two receives of the same file meet at the same entry and the same
  // lock.
  r->entry_name_ = sha256_hex(target) + ".json";
  r->file_name_ = name_of(target);
  auto entry_fd = platform::create_new_file_at(ledger.get(), r->entry_name_);
  if (!entry_fd) {
    // Creation also fails when an entry is already there, so its type and size are checked before
    // it is opened.
    auto facts = platform::entry_facts(ledger.get(), r->entry_name_);
    if (!facts) return lan_fail(LanFailure::kFileUnavailable);
    if (facts->type != EntryType::kFile || facts->identity.size > kReceiveEntryMaxBytes) return lan_fail(LanFailure::kFileInvalid);
    entry_fd = platform::open_file_at(ledger.get(), r->entry_name_, true);
    if (!entry_fd) return lan_fail(LanFailure::kFileWriteFailed);
  }
  // Does not wait: a second receive of the same target gets kFileNotReady at once.
  if (platform::lock_fd_no_wait(entry_fd->get())) return lan_fail(LanFailure::kFileNotReady);
  auto data_copy = platform::duplicate_fd(data->get());
  if (!data_copy) return lan_fail(LanFailure::kFileUnavailable);
  r->data_dir_ = std::move(*data_copy);
  r->ledger_ = std::move(ledger);
  r->entry_fd_ = std::move(*entry_fd);
  r->done_ = true;  // nothing of ours is on disk yet beyond the entry file

  std::string old_text;
  // Read under the lock, so no other receive that respects it is changing the entry. A file
  // created just now is empty and yields no old entry.
  LAN_TRY_ASSIGN(old_text, read_whole(r->entry_fd_.get(), kReceiveEntryMaxBytes));
  std::optional<ReceiveLedgerEntry> old;
  LAN_TRY_ASSIGN(old, receive_ledger_entry_read(old_text, r->entry_name_));
  if (old) {  // an unfinished earlier receive of this target: settle it first
    r->entry_ = *old;
    // Marked as pending so that the old entry is handled like one of our own. If the roll back
    // fails, the receive ends here and the old entry stays on disk.
    r->done_ = false;
    LAN_TRY(r->roll_back());
    r->done_ = true;
  }
  // A registered file from the earlier attempt survives the roll back and is found here. The
  // target is not overwritten; the entry is deleted by hand because done_ is set and the
  // destructor will not do it.
  auto existing = platform::entry_facts(dir.get(), r->file_name_);
  if (!existing || existing->type != EntryType::kMissing) {
    (void)platform::remove_file_at(r->ledger_.get(), r->entry_name_);
    return lan_fail(LanFailure::kFileNotReady);
  }
  std::string nonce;
  LAN_TRY_ASSIGN(nonce, random_hex_nonce());
  r->entry_ = ReceiveLedgerEntry{1, std::string(kReceiveApplication), target, ".receive-" + nonce, nonce,
                                 std::string(sha256), size};
  std::string json = receive_ledger_entry_json(r->entry_);
  // The entry has to be on disk, with its folder, before the temporary file exists. Otherwise a
  // crash could leave a file that no entry names and recovery would not find.
  if (platform::truncate_file(r->entry_fd_.get(), 0) || platform::write_at(r->entry_fd_.get(), 0, json) ||
      platform::sync_fd(r->entry_fd_.get()) ||
      platform::sync_fd(r->ledger_.get()))
    return lan_fail(LanFailure::kFileWriteFailed);
  r->done_ = false;  // from here a drop rolls the receive back

  UniqueFd temp;
  LAN_TRY_ASSIGN(temp, place_content(dir.get(), r->entry_.temporary));
  // The content is synced before the rename, so the final name does not appear ahead of its data.
  if (platform::sync_fd(temp.get())) return lan_fail(LanFailure::kFileWriteFailed);
  temp.reset();
  LAN_TRY(r->publish());
  return r;
}

// Settles receives that an earlier run left unfinished. It reports nothing: an entry that cannot
// be handled is passed over, and a missing ledger means there is nothing to do.
void lan_receive_recover(const std::string& data_dir, ReceiveRegistry& registry) {
  auto data = platform::open_folder_no_follow(data_dir);
  if (!data) return;
  auto ledger = lan_receive_ledger_open(data->get(), false);
  if (!ledger) return;
  auto names = platform::list_folder(ledger->get());
  if (!names) return;
  for (const std::string& name : *names) {
    // A valid name is 64 hex digits plus ".json", 69 characters; other names in the folder are
    // left alone.
    if (name.size() != 69 || !name.ends_with(".json") || !lower_hex(std::string_view(name).substr(0, 64), 64)) continue;
    auto facts = platform::entry_facts(ledger->get(), name);
    if (!facts || facts->type != EntryType::kFile || facts->identity.size > kReceiveEntryMaxBytes) continue;
    auto fd = platform::open_file_at(ledger->get(), name, true);
    if (!fd || platform::lock_fd_no_wait(fd->get())) continue;  // a running receive holds it
    auto text = read_whole(fd->get(), kReceiveEntryMaxBytes);
    if (!text) continue;
    auto entry = receive_ledger_entry_read(*text, name);
    // An entry that fails its checks is kept, because the paths in it cannot be used for deleting.
    if (!entry) continue;
    if (!*entry) {
      (void)platform::remove_file_at(ledger->get(), name);
      continue;
    }
    std::unique_ptr<PendingReceive> r(new PendingReceive());
    // The object owns its descriptors, so it gets duplicates and the loop can go on using the
    // originals.
    auto data_copy = platform::duplicate_fd(data->get());
    auto ledger_copy = platform::duplicate_fd(ledger->get());
    if (!data_copy || !ledger_copy) return;
    r->registry_ = &registry;
    r->data_dir_ = std::move(*data_copy);
    r->ledger_ = std::move(*ledger_copy);
    r->entry_fd_ = std::move(*fd);
    r->entry_name_ = name;
    r->entry_ = **entry;
    r->file_name_ = name_of(r->entry_.target);
    // Starts without a known placed identity, so an unregistered target is hashed before it is
    // removed. The entry goes only if the roll back succeeded.
    if (r->roll_back()) (void)r->finish();
    r->done_ = true;  // what did not settle stays for the next start
  }
}

}  // namespace tessmark::lan_sync
