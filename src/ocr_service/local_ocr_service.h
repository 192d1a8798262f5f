// Hooks through which the OCR service reaches neighbours that are built
// elsewhere: the application error journal and the record store's asset files.
// Each is a managed state; when it is absent the service carries on without it.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace tessmark::ocr_service {

// Hands a failed operation to the application error journal (operation code,
// error text of at most 4,096 bytes, elapsed milliseconds). Never blocks.
struct AppDiagnosticsHookState {
  std::function<void(const std::string& operation, const std::string& error_text, std::uint64_t elapsed_ms)> record;
};

// Resolves an `asset_files` key to its verified readable path: nothing when no
// row has the key, or the store's error text.
struct AssetFileResolverHook {
  std::function<std::expected<std::optional<std::string>, std::string>(std::int64_t asset_file_pk)> resolve;
};

}  // namespace tessmark::ocr_service
