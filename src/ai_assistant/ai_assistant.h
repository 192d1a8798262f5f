// The AI assistant: conversations with a model provider and the agent turn loop.
#pragma once
#include <memory>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "app/app_context.h"

namespace tessmark::ai_assistant {

// The turns in flight, each with the function that stops it, by request id.
struct AiAssistantRuntimeState {
  std::mutex mutex;
  std::map<std::string, std::function<void()>> cancel_handles;
};

inline void manage_ai_assistant(app::AppContext& context) {
  app::manage_once(context, std::make_shared<AiAssistantRuntimeState>());
}

}  // namespace tessmark::ai_assistant
