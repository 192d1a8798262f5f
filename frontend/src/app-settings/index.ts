// The application settings every view reads: the main window's one copy of the settings record
// (the store), its defaults before the first load, and the commands behind it. The settings
// dialog (features/settings) edits them through the same store.
export * from "./store";
export { defaultToolbarLayout, RECORD_TOOLBAR_ACTIONS, SELECTION_TOOLBAR_ACTIONS, type ToolbarKind, type ToolbarLayout } from "./defaults";
export * from "./api";
