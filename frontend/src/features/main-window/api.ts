// The commands the main window's frame and its failure view call.
import { invoke } from "../../ipc";

export const setTopmost = (topmost: boolean) => invoke("set_topmost", { topmost });
/** Hides the window to the tray (the close button); without a tray the back end runs the guarded quit. */
export const hideMainWindow = () => invoke("hide_main_window");
export { isTrayShown } from "../../desktop/api";
// The failure view opens the same folder as the diagnostics settings.
export { openDiagnosticsFolder as openLogFolder } from "../settings";
