// platform/tray.h: the notification-area icon with its menu, as the lifecycle sees it.
// The window shell builds the real one (it owns the toolkit); tests use the fake.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/result.h"

namespace tessmark::platform {

struct TrayItem {
  enum class Kind { kPlain, kCheck, kSeparator };
  std::string id;  // empty for a separator
  Kind kind = Kind::kPlain;
  std::string label;
  bool enabled = true;
  bool checked = false;
};

struct TraySpec {
  std::string id;       // "main"
  std::string tooltip;  // the product name
  std::vector<TrayItem> items;  // in menu order
  // A menu item was chosen (the check item's mark is already flipped). Main thread.
  std::function<void(const std::string& id)> on_item;
};

// Any thread may call these; the change is carried out on the main loop and waited for.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual Result<void> set_label(const std::string& id, const std::string& label) = 0;
  virtual Result<void> set_checked(const std::string& id, bool checked) = 0;
  virtual Result<bool> is_checked(const std::string& id) = 0;
  virtual Result<void> set_enabled(const std::string& id, bool enabled) = 0;
  // True while a tray host shows the icon. Hosts come and go during a run (a panel restarts,
  // an extension is switched on), so callers ask each time instead of remembering.
  virtual bool is_shown() const = 0;
};

}  // namespace tessmark::platform
