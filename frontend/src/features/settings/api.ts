// The settings commands the views call.
import { invoke } from "../../ipc";

/** The stored settings record, as the back end answers it (the views keep the fields they know). */
export const loadSettings = () => invoke("load_settings");
