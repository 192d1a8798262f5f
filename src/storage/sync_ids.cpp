// Sync record identifier checks and derived local ids.
#include "storage/sync_ids.h"

#include <cstdint>

#include "support/hash.h"

namespace tessmark::storage {
namespace {

StorageError invalid_sync_id() { return StorageError::invalid_data("同步记录标识无效"); }

// Decodes one UTF-8 character at `i`; false for an invalid sequence.
bool next_code_point(std::string_view s, std::size_t& i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += len;
  return true;
}

}  // namespace

StorageResult<void> sync_id_validate(std::string_view identifier) {
  if (identifier.size() > 1024) return storage_fail(invalid_sync_id());
  for (std::size_t i = 0; i < identifier.size();) {
    std::uint32_t cp = 0;
    // Identifiers are UTF-8 strings; bytes that are not cannot name a record.
    if (!next_code_point(identifier, i, cp)) return storage_fail(invalid_sync_id());
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return storage_fail(invalid_sync_id());
  }
  const std::size_t colon = identifier.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == identifier.size()) {
    return storage_fail(invalid_sync_id());
  }
  return {};
}

std::string lan_local_record_id(std::string_view identifier) { return "lan-" + sha256_hex(identifier); }

}  // namespace tessmark::storage
