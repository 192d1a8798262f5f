// What features may use of window chrome; everything else in the folder is its own.
export { FullScreenDrawer } from "./FullScreenDrawer";
export { WindowControls } from "./WindowControls";
export { useWindowFrame } from "./useWindowFrame";
export type { WindowFrame } from "./useWindowFrame";
