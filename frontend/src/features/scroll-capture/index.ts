// What other features may use of scroll capture.
export { ScrollSelectorView } from "./ScrollSelectorView";
export { ScrollCaptureHud } from "./ScrollCaptureHud";
