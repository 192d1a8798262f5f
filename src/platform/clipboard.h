// platform/clipboard.h: the system clipboard as the collectors need it.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace tessmark::platform {

struct ClipboardContent {
  std::optional<std::string> text;       // UTF-8
  std::optional<std::string> png;        // image bytes, PNG
  std::vector<std::string> file_paths;   // absolute paths, in the owner's order
  bool is_concealed = false;  // the owner marked it secret (a password manager): never collected
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // `max_image_bytes` bounds the image read; a larger image fails with kInvalidInput.
  virtual Result<ClipboardContent> read(std::uint64_t max_image_bytes) = 0;
  virtual Result<void> write(const ClipboardContent& content) = 0;
  // Grows on every change of owner or content, so callers can skip unchanged content.
  virtual std::uint64_t change_count() const = 0;
};

// The display server's clipboard (X11 on Linux); it connects on first use. Reading
// another program's content is not offered yet: only this process's own content reads back.
std::shared_ptr<Clipboard> system_clipboard();

}  // namespace tessmark::platform
