// The AI write context as the automation tools install it around an operation's writes.
#include "ai_history/ai_history.h"

namespace tessmark::ai_history {

AiWriteScope AiWriteScope::everything() {
  AiWriteScope scope;
  for (storage::RecordKind kind : storage::kRecordKinds) scope.kinds.push_back({kind, "1", {}});
  return scope;
}

storage::AiWriteContextScope enter_ai_write_context(std::string operation_id, AiWriteScope scope) {
  storage::AiWriteContext context{std::move(operation_id), "ai", {}, std::nullopt, std::move(scope.kinds)};
  return storage::AiWriteContextScope(std::move(context));
}

}  // namespace tessmark::ai_history
