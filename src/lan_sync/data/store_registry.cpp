// The receive ledger's view of the record store: whether asset_files registers a path,
// asked on the store's one write connection, never on a second read-write handle.
#include "lan_sync/data/apply.h"
#include "lan_sync/data/received_files.h"
#include "lan_sync/lan_sync.h"
#include "records/records.h"
#include "source_apps/source_apps.h"
#include "storage/record_rows.h"
#include "storage/storage.h"

namespace tessmark::lan_sync {
namespace {

class StoreRegistry final : public ReceiveRegistry {
 public:
  explicit StoreRegistry(storage::StorageState& store) : store_(store) {}

  LanResult<bool> is_registered(const std::string& managed_path) override {
    auto r = records::record_read(store_, [&](storage::Connection& conn) {
      return storage::asset_file_managed_path_exists(conn, managed_path);
    });
    if (!r) return lan_fail(LanFailure::kStorageUnavailable);
    return *r;
  }

  // The write transaction holds the store's write lock while `body` runs; it writes
  // nothing, so its commit changes nothing.
  LanStatus while_held(const std::string& managed_path, const std::function<LanStatus(bool)>& body) override {
    LanStatus outcome;
    auto r = records::record_write_transaction(store_, [&](storage::Connection& conn) -> storage::StorageResult<void> {
      auto exists = storage::asset_file_managed_path_exists(conn, managed_path);
      if (!exists) return std::unexpected(exists.error());
      outcome = body(*exists);
      return {};
    });
    if (!r) return lan_fail(LanFailure::kStorageUnavailable);
    return outcome;
  }

 private:
  storage::StorageState& store_;
};

}  // namespace

std::unique_ptr<ReceiveRegistry> store_receive_registry(storage::StorageState& store) {
  return std::make_unique<StoreRegistry>(store);
}

void lan_receive_recover_store(storage::StorageState& store) {
  auto data_dir = store.data_dir();
  if (!data_dir) return;  // a store without a file has no data directory
  StoreRegistry registry(store);
  lan_receive_recover(*data_dir, registry);
  lan_sweep_unregistered_images(store);
}

}  // namespace tessmark::lan_sync
