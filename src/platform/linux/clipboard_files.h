// platform/linux/clipboard_files.h: how content travels on a clipboard, the same on X11 and Wayland.
#pragma once
#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>

#include "platform/clipboard.h"
#include "support/text.h"

namespace tessmark::platform {

// Percent-encodes a path for a file URI; unreserved characters and '/' stay as they are.
inline std::string file_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Text (the first of `text_targets` offered that reads), PNG and files of the current content.
inline Result<ClipboardContent> read_offered_content(Clipboard& clipboard, std::initializer_list<const char*> text_targets,
                                                     std::uint64_t max_image_bytes) {
  auto offered = clipboard.targets();
  if (!offered) return std::unexpected(offered.error());
  auto has = [&](const char* name) { return std::find(offered->begin(), offered->end(), name) != offered->end(); };
  ClipboardContent content;
  content.is_concealed = has(kTargetPasswordHint);
  for (const char* name : text_targets) {
    if (!has(name)) continue;
    if (auto text = clipboard.read_target(name, 64ull << 20)) {
      content.text = std::move(*text);
      break;
    }
  }
  if (has(kTargetPng)) {
    auto png = clipboard.read_target(kTargetPng, max_image_bytes);
    if (!png) return std::unexpected(png.error());
    content.png = std::move(*png);
  }
  for (const char* name : {kTargetUriList, kTargetGnomeFiles}) {
    if (!has(name)) continue;
    if (auto list = clipboard.read_target(name, 64ull << 20)) {
      content.file_paths = paths_of_uri_list(*list);
      if (!content.file_paths.empty()) break;
    }
  }
  return content;
}

}  // namespace tessmark::platform
