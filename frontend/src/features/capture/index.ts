// What other features may use of capture; everything else in the folder is its own.
export { diagnosticsSettingChanged } from "./captureJournal";
export { captureHasWork, engineOffers, installScreenshotListener, requestCapture } from "./screenshotFlow";
export { recordingFlushTarget } from "./screenshotFlow";
