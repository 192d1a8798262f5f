// platform/autostart.h: the per-user start-at-login entry. On Linux an XDG
// autostart desktop file; its content is the caller's.
#pragma once
#include <optional>
#include <string>

#include "support/result.h"

namespace tessmark::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // The entry's bytes; none when there is no entry.
  virtual Result<std::optional<std::string>> read() = 0;
  // Replaces the entry atomically (a reader never sees half a file).
  virtual Result<void> write(const std::string& content) = 0;
  // No entry afterwards; removing a missing entry succeeds.
  virtual Result<void> remove() = 0;
  // Where the entry lives, for messages.
  virtual std::string location() const = 0;
};

// The running system's entry, named after `application_id` ("tessmark" gives "tessmark.desktop").
Autostart& system_autostart();

}  // namespace tessmark::platform
