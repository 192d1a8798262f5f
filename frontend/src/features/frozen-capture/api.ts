// The frozen-capture commands the selector page calls; each acts on the capture of the calling window.
import { command } from "../../ipc";
import type { FrozenCaptureContext, FrozenRegion } from "./frozenCapture";

/** Everything the page asks of the back end, replaceable as a whole in tests. */
export interface FrozenCaptureBridge {
  context(): Promise<FrozenCaptureContext>;
  preview(): Promise<Uint8Array>;
  ready(): Promise<void>;
  confirm(region: FrozenRegion): Promise<void>;
  cancel(failed?: boolean): Promise<void>;
}

// A selector window is known to the back end by its label.
const getContext = command<void, FrozenCaptureContext>("get_frozen_capture_context");
const readPreview = command<void, Uint8Array>("read_frozen_capture_preview");
const selectorReady = command<void, null>("frozen_capture_selector_ready");
const confirmCapture = command<{ region: FrozenRegion }, null>("confirm_frozen_capture");
const cancelCapture = command<{ failed?: boolean | null }, null>("cancel_frozen_capture");

export const defaultBridge: FrozenCaptureBridge = {
  context: () => getContext(),
  preview: () => readPreview(),
  ready: async () => {
    await selectorReady();
  },
  confirm: async (region) => {
    await confirmCapture({ region });
  },
  cancel: async (failed = false) => {
    await cancelCapture({ failed });
  },
};

