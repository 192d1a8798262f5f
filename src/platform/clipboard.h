// platform/clipboard.h: the system clipboard as the collectors need it: who owns it and how
// often that changed, the formats ("targets") the owner offers and their bytes, and writes
// that make this process the owner.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace tessmark::platform {

// Target names as X11 programs offer them.
inline constexpr const char* kTargetUtf8 = "UTF8_STRING";
inline constexpr const char* kTargetTextPlainUtf8 = "text/plain;charset=utf-8";
inline constexpr const char* kTargetPng = "image/png";
inline constexpr const char* kTargetUriList = "text/uri-list";
inline constexpr const char* kTargetGnomeFiles = "x-special/gnome-copied-files";
// What password managers set beside a secret ("secret"): such content is never collected.
inline constexpr const char* kTargetPasswordHint = "x-kde-passwordManagerHint";

struct ClipboardContent {
  std::optional<std::string> text;       // UTF-8
  std::optional<std::string> png;        // image bytes, PNG
  std::vector<std::string> file_paths;   // absolute paths, in the owner's order
  bool is_concealed = false;  // the owner marked it secret (a password manager): never collected
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Text, PNG and files of the current content; `max_image_bytes` bounds the image read
  // (a larger image fails with kInvalidInput).
  virtual Result<ClipboardContent> read(std::uint64_t max_image_bytes) = 0;
  virtual Result<void> write(const ClipboardContent& content) = 0;
  // Grows on every change of owner, ours included, so callers can skip unchanged content.
  // After a successful write it already counts that write. 0: no clipboard at all.
  virtual std::uint64_t change_count() const = 0;
  // The targets the current owner offers; empty when nobody owns the clipboard.
  virtual Result<std::vector<std::string>> targets() = 0;
  // The bytes of one target: kNotFound when the owner refuses it, kInvalidInput when it is
  // longer than `max_bytes` (nothing beyond the limit is kept), kIo when the owner does not answer.
  virtual Result<std::string> read_target(const std::string& target, std::uint64_t max_bytes) = 0;
  // True while the current owner is this process's own clipboard window.
  virtual bool owned_by_self() const = 0;
  // The window that owns the clipboard now; 0 when nobody does.
  virtual std::uint64_t owner_window() const = 0;
  // Calls `on_change` after every change of owner, on the clipboard's own thread (it must not
  // read the clipboard there); answers an id for `unwatch`.
  virtual Result<std::uint64_t> watch(std::function<void()> on_change) = 0;
  virtual void unwatch(std::uint64_t id) = 0;
  // True where the desktop lets no program watch the clipboard (a Wayland compositor without
  // a data-control protocol): collection cannot run there.
  virtual bool desktop_keeps_clipboard() const { return false; }
  // True where changes are seen only while one of our windows has the focus (a Wayland
  // compositor without data-control, read through the toolkit's own connection).
  virtual bool sees_changes_only_with_focus() const { return false; }
};

// On Wayland, the toolkit's own connection to the compositor (a wl_display*), handed over by the
// shell before the clipboard is first used: where the desktop lets no program watch the
// clipboard, changes are read through it while one of our windows has the focus.
void share_toolkit_display(void* display);

// The display server's clipboard (X11, or the compositor's data-control protocol where GTK runs
// on Wayland); it connects on first use.
std::shared_ptr<Clipboard> system_clipboard();

// The keyboard as the selection copy needs it: the window in front, the keys still held,
// and a synthetic Ctrl+C into that window.
class KeyInput {
 public:
  virtual ~KeyInput() = default;
  // The window in front (the desktop's active window, else the input focus); 0 when none.
  virtual std::uint64_t focused_window() = 0;
  // True while Ctrl, Alt, Shift, Super or C is down.
  virtual Result<bool> copy_keys_held() = 0;
  // Ctrl down, C down, C up, Ctrl up in one go; answers how many of the four were sent.
  virtual Result<int> send_copy() = 0;
  // C up, Ctrl up: releases what a partial send left down.
  virtual void release_copy_keys() = 0;
};
std::shared_ptr<KeyInput> system_key_input();

}  // namespace tessmark::platform
