// The window event asking the content input to open its file chooser; the content browser's empty
// list sends it, the text paste view answers it.
export const CHOOSE_CONTENT_SOURCE = "tessmark:choose-content-source";
