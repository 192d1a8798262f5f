// The image, file and data-directory commands: image bytes for the front end, guarded
// image deletion, text file writes, the image-dedup preferences, and showing,
// previewing and moving the data directory while the store stays open.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "commands/commands.h"
#include "platform/file_facts.h"
#include "storage/storage.h"
#include "support/result.h"
#include "support/unique_fd.h"

namespace tessmark::storage_commands {

Result<void> register_storage_commands(commands::Dispatcher& dispatcher);

// ---- image files the front end may read ----

struct ServedImageFile {
  UniqueFd fd;
  platform::FileFacts facts;  // of the open file
};

struct ServedFileError {
  // kDirectory: the path names a directory (read as a kIo failure where that is all that matters).
  enum class Kind { kNotFound, kIo, kDirectory, kRefused } kind = Kind::kIo;
  std::string text;  // system error text (kIo, kDirectory) or the refusal
};

// Opens `path` for serving to the front end: only a regular file that carries an
// image signature, and that lies (links resolved) inside the store's data directory
// or is the stored path of a record. Anything else is refused, so a page cannot read
// arbitrary files of the user through these commands.
std::expected<ServedImageFile, ServedFileError> open_served_image_file(storage::StorageState* store,
                                                                      const std::string& path);
// The rest of an open file from its start; the error is the system's text.
std::expected<std::string, std::string> read_whole_fd(int fd);

// ---- clipboard output ----

// The body of the "write_clipboard_text" command for callers inside the program (the LAN
// session's received paths and live text): the write is remembered as the program's own,
// so clipboard collection skips it; a failure is journaled and its text returned.
std::expected<bool, std::string> write_clipboard_text_now(app::AppContext& app, std::string text);

// ---- data directory ----

// Points at which a relocation can be made to fail in tests (each step's own error).
enum class RelocationStep { kCopy = 1, kDigest = 2, kSnapshot = 3, kIntegrity = 4, kRename = 5, kPointer = 6 };
// Returns an error text to fail that step; not synchronised: set it before any relocation.
using RelocationFault = std::function<std::optional<std::string>(RelocationStep step)>;
void set_relocation_fault(RelocationFault fault);

// At start-up, before the store opens: removes the temporary files that writers no longer
// running left anywhere below `data_dir`, and undoes a move of it that was killed midway
// (its staging copy beside the target, or a published copy whose pointer was never written).
void remove_interrupted_leftovers(const std::string& data_dir);

}  // namespace tessmark::storage_commands
