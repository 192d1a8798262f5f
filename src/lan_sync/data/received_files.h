// Files received from a peer, placed under the data directory complete and registered or
// not at all: a ledger entry is written and flushed before any byte, the content goes to a
// temporary file beside the target and is moved onto it without ever replacing a file, the
// store registers it, and confirmation removes the entry. A receive that stops in between
// is rolled back when its record is dropped or by the recovery at the next start.
//
//   entry written -> temporary written -> published -> confirmed   (entry removed)
//                          \________________\__________-> rolled back (entry removed)
//
// Every path below the data directory is walked one name at a time from an open folder,
// never through a link. Names are bytes: "Report.pdf" and "report.pdf" are two files.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lan_sync/wire/strict_json.h"
#include "platform/anchored_files.h"
#include "storage/storage.h"

namespace tessmark::lan_sync {

inline constexpr std::string_view kReceiveLedgerPath = "assets/files/lan-sync/.pending-v1";
inline constexpr std::string_view kReceiveLedgerMarker = ".tessmark-receive-owner";
inline constexpr std::string_view kReceiveLedgerMarkerText = "TESSMARK-LAN-RECEIVE-LEDGER\nversion=1\n";
inline constexpr std::string_view kReceiveApplication = "com.pix-hub.desktop/lan-receive";
inline constexpr std::size_t kReceiveEntryMaxBytes = 4096;

struct ReceiveLedgerEntry {
  std::uint32_t version = 1;
  std::string application{kReceiveApplication};
  std::string target;     // the managed path, five components
  std::string temporary;  // ".receive-" + nonce
  std::string nonce;      // 32 lower-case hex digits
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const ReceiveLedgerEntry&) const = default;
};

std::string receive_ledger_entry_json(const ReceiveLedgerEntry& entry);
// No entry for an empty text; "SYNC_FILE_INVALID" for anything not exactly an entry whose
// file name (`expected_name`) is the SHA-256 of its target and ".json".
LanResult<std::optional<ReceiveLedgerEntry>> receive_ledger_entry_read(std::string_view text,
                                                                       std::string_view expected_name);
// The file-name rules of received files, device names of every kind refused.
bool validate_managed_file_name(std::string_view name);
// "assets/files/<lan-sync|lan-transfer>/<64 hex>/<name>", else "SYNC_FILE_INVALID".
LanResult<std::string> lan_receive_check_managed_path(std::string_view managed_path);
// The folder `relative` below `base`, walked without following links; "SYNC_FILE_INVALID"
// for a link, a file or a non-plain component on the way.
LanResult<UniqueFd> resolve_dir_under_base(int base, std::string_view relative, bool create);
// The ledger folder with its owner marker checked (and written when `create`).
LanResult<UniqueFd> lan_receive_ledger_open(int data_dir, bool create);

// Whether the store registers a managed path, asked on the store's own write connection:
// `while_held` runs `body` inside a write transaction, so no registration can commit
// between the answer and what `body` does with it. It writes nothing.
class ReceiveRegistry {
 public:
  virtual ~ReceiveRegistry() = default;
  virtual LanResult<bool> is_registered(const std::string& managed_path) = 0;
  virtual LanStatus while_held(const std::string& managed_path, const std::function<LanStatus(bool)>& body) = 0;
};

class PendingReceive {
 public:
  PendingReceive(const PendingReceive&) = delete;
  PendingReceive& operator=(const PendingReceive&) = delete;
  // Not done: rolled back and, when that succeeds, finished; failures leave the entry for
  // the next start. Drop it only after the caller's own write transaction has ended.
  ~PendingReceive();

  const ReceiveLedgerEntry& entry() const { return entry_; }
  const std::string& target() const { return entry_.target; }
  bool done() const { return done_; }

  // The store registered the target: the temporary file and the entry go.
  LanStatus confirm();
  // Back to before the receive: temporary gone, target gone unless registered or changed.
  LanStatus roll_back();
  LanStatus finish();

 private:
  friend LanResult<std::unique_ptr<PendingReceive>> lan_store_received_file_placed(
      const std::string&, std::string_view, std::string_view, std::uint64_t,
      const std::function<LanResult<UniqueFd>(int, const std::string&)>&, ReceiveRegistry&);
  friend void lan_receive_recover(const std::string&, ReceiveRegistry&);
  PendingReceive() = default;
  LanStatus check_target_dir();
  LanStatus publish();

  ReceiveRegistry* registry_ = nullptr;
  UniqueFd data_dir_, ledger_, entry_fd_;
  std::string entry_name_, file_name_;
  ReceiveLedgerEntry entry_;
  std::optional<platform::FileIdentity> placed_;
  bool done_ = false;
};

// Stores one received file at `managed_path`: `write_content` fills the new temporary file
// (its descriptor); the answer waits for `confirm` after the registration has committed.
// `registry` must outlive the answer, whose drop may still roll the receive back.
LanResult<std::unique_ptr<PendingReceive>> lan_store_received_file(
    const std::string& data_dir, std::string_view managed_path, std::string_view sha256, std::uint64_t size,
    const std::function<LanStatus(int fd)>& write_content, ReceiveRegistry& registry);

// The same with the temporary file put in place by `place_content` (given the target
// folder and the temporary name; it answers the new file opened for writing), for content
// that already lies finished elsewhere on this machine.
LanResult<std::unique_ptr<PendingReceive>> lan_store_received_file_placed(
    const std::string& data_dir, std::string_view managed_path, std::string_view sha256, std::uint64_t size,
    const std::function<LanResult<UniqueFd>(int folder, const std::string& name)>& place_content,
    ReceiveRegistry& registry);

// The start-up pass over the ledger: every entry no running process holds is rolled back
// and removed; what cannot be settled now stays for the next start. Silent.
void lan_receive_recover(const std::string& data_dir, ReceiveRegistry& registry);

// The registry of the record store (asset_files, on its write connection).
std::unique_ptr<ReceiveRegistry> store_receive_registry(storage::StorageState& store);

}  // namespace tessmark::lan_sync
