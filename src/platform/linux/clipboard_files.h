// platform/linux/clipboard_files.h: how files travel on a clipboard, the same on X11 and Wayland.
#pragma once
#include <cctype>
#include <string>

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

}  // namespace tessmark::platform
