// Another program's clipboard for the desktop tests: puts what its arguments name on the
// CLIPBOARD selection (--text FILE, --png FILE, --file PATH..., --secret marks it the way
// password managers do), prints "owned", and serves it until its standard input closes.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/clipboard.h"

int main(int argc, char** argv) {
  tessmark::platform::ClipboardContent content;
  auto slurp = [](const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--text" && i + 1 < argc) content.text = slurp(argv[++i]);
    else if (arg == "--png" && i + 1 < argc) content.png = slurp(argv[++i]);
    else if (arg == "--file" && i + 1 < argc) content.file_paths.push_back(argv[++i]);
    else if (arg == "--secret") content.is_concealed = true;
  }
  auto clipboard = tessmark::platform::system_clipboard();
  if (auto written = clipboard->write(content); !written) {
    std::printf("failed %s\n", written.error().detail.c_str());
    return 1;
  }
  std::printf("owned\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
