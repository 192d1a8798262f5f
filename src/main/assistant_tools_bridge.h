// The assistant's tools are the automation tools: it reaches them through this adapter.
#pragma once
#include "app/app_context.h"

namespace tessmark::main {

// Hands the assistant the shared catalogue, gate, access view and audited executor, and
// registers the guide tools' bodies (app guide, settings diagnosis) with the executor; run
// after both states are managed.
void connect_assistant_tools(app::AppContext& context);

}  // namespace tessmark::main
