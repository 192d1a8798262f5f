// What other features may use of scroll capture.
export { ScrollCaptureWindow } from "./ScrollCaptureWindow";
