// Private to src/ai_assistant/: the per-step request context of a turn.
#pragma once
#include <string>
#include <vector>

#include "ai_assistant/assistant_internal.h"
#include "storage/conversations.h"

namespace tessmark::ai_assistant {

bool assistant_model_has_vision(std::string_view provider, std::string_view model);
// Whether the conversation's mode and the model let a tool be used at all.
bool tool_available_in_mode(const std::string& name, bool guide_only, bool allow_diagnosis, bool vision);
std::vector<ToolDefinition> mount_assistant_tools(AssistantTools& tools, const AccessView& view, bool guide_only,
                                                  bool allow_diagnosis, bool vision);
Json build_permission_snapshot(bool guide_only, bool allow_diagnosis, const AccessView& view);
std::string compute_access_fingerprint(const Json& snapshot, const AccessView& view);
std::vector<ChatMessage> convert_assistant_history(const std::vector<AiMessageRow>& rows, const std::string& fingerprint,
                                                   bool retry);
std::string compose_assistant_system_prompt(std::string_view lang, bool guide_only, bool allow_diagnosis, bool vision,
                                            const Json& snapshot);

}  // namespace tessmark::ai_assistant
