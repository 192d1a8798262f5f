// The image history's page read, apart from the feature's api.ts so that the main window's start
// sends it with no more code than this.
import { command, type CommandCall } from "../../../ipc";

export function queryActiveHistoryCommand<Args = Record<string, unknown>, Answer = unknown>(): CommandCall<Args, Answer> {
  return command<Args, Answer>("query_active_history");
}
