// The document's language; views switch it later with the settings.
export const nativeMessages: Record<string, { main_window_failed: string; reload_interface: string }> = {
  zh_CN: { main_window_failed: "主窗口加载失败。", reload_interface: "重新加载界面" },
  en_US: { main_window_failed: "The main window failed to load.", reload_interface: "Reload interface" },
};

export function applyDocumentLanguage(doc: Document, language: string): void {
  doc.documentElement.lang = language.replace("_", "-");
  doc.documentElement.dir = "ltr";
}

export function documentLanguage(doc: Document): string {
  return doc.documentElement.lang.toLowerCase().startsWith("en") ? "en_US" : "zh_CN";
}
