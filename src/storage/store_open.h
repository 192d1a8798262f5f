// Steps of the store open that tests reach directly: journal-mode answers, the
// read-pool size and the file-system classification behind the journal choice.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "storage/storage.h"

namespace tessmark::storage {

enum class JournalMode { kWal, kRollback, kMemory };

// SQLite's answer to a journal_mode assignment, ASCII case ignored.
StorageResult<JournalMode> parse_journal_mode(std::string_view answer);

// A read-only connection to the database at `path`, set up as the pool's readers are.
StorageResult<Connection> open_read_connection(const std::string& path, int busy_timeout_ms);

// Processors available to the process, clamped to 2..4; 2 when unknown.
unsigned read_pool_size(std::optional<unsigned> available_processors);

}  // namespace tessmark::storage
