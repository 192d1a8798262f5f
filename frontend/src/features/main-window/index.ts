// What other features use of the main window: its content preferences (workspace order, browse mode).
export { loadContentPreferences, saveContentPreferences, useContentPreferences } from "./contentPreferences";
export { DEFAULT_ORDER, type BrowseMode, type WorkspaceId } from "./workspaceOrder";
