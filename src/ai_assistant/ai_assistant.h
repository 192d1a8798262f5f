// The AI assistant: conversations with a model provider and the agent turn loop.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace tessmark::ai_assistant {

// The turns in flight, each with the function that stops it, by request id.
struct AiAssistantRuntimeState {
  std::mutex mutex;
  std::map<std::string, std::function<void()>> cancel_handles;
};

}  // namespace tessmark::ai_assistant
