// Command dispatch: the table of command names, the dispatcher, the call a
// page or the harness makes, and the road that decodes arguments and answers.
#pragma once
#include "commands/call.h"
#include "commands/command_table.h"
#include "commands/decode.h"
#include "commands/dispatcher.h"
#include "commands/ipc_body.h"
#include "commands/request_budget.h"
#include "commands/road.h"
