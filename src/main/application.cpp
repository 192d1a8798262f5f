#include "main/application.h"

#include "settings/data_dir.h"
#include "storage/storage.h"

namespace tessmark::main {

std::expected<std::unique_ptr<Application>, std::string> start_application() {
  auto application = std::make_unique<Application>();
  const std::string data_dir = settings::resolve_data_dir();
  application->context->set_data_dir(data_dir);

  auto store = storage::open_record_store(data_dir);
  if (!store) return std::unexpected(storage::storage_error_into_string(store.error()));
  application->context->manage<storage::StorageState>(*store);

  manage_states(*application);
  register_commands(*application);
  return application;
}

}  // namespace tessmark::main
