// The markdown mirror: records rendered to markdown files in a mirror folder.
#pragma once
#include <mutex>

namespace tessmark::markdown_mirror {

// The mirror's shared parts; empty while the mirror is not running.
struct Runtime {
  std::mutex mutex;
  bool running = false;
};

}  // namespace tessmark::markdown_mirror
