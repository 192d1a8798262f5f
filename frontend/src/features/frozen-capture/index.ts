// What other features may use of frozen capture; everything else in the folder is its own.
export { FrozenCaptureView } from "./FrozenCaptureView";
