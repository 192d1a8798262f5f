// The markdown mirror: records rendered to markdown files in a mirror folder.
#pragma once
#include <memory>
#include <mutex>

#include "app/app_context.h"

namespace tessmark::markdown_mirror {

// The mirror's shared parts; empty while the mirror is not running.
struct Runtime {
  std::mutex mutex;
  bool running = false;
};

inline void manage_markdown_mirror(app::AppContext& context) { app::manage_once(context, std::make_shared<Runtime>()); }

}  // namespace tessmark::markdown_mirror
