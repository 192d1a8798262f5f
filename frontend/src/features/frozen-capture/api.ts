// The frozen-capture commands the selector page calls; each acts on the capture of the calling window.
import { invoke } from "../../ipc";
import type { FrozenCaptureContext, FrozenRegion } from "./frozenCapture";

/** Everything the page asks of the back end, replaceable as a whole in tests. */
export interface FrozenCaptureBridge {
  context(): Promise<FrozenCaptureContext>;
  preview(): Promise<Uint8Array>;
  ready(): Promise<void>;
  confirm(region: FrozenRegion): Promise<void>;
  cancel(failed?: boolean): Promise<void>;
}

export const defaultBridge: FrozenCaptureBridge = {
  context: () => invoke("get_frozen_capture_context"),
  preview: () => invoke("read_frozen_capture_preview"),
  ready: async () => {
    await invoke("frozen_capture_selector_ready");
  },
  confirm: async (region) => {
    await invoke("confirm_frozen_capture", { region });
  },
  cancel: async (failed = false) => {
    await invoke("cancel_frozen_capture", { failed });
  },
};

