// What other features use of the record menu: the image saves and the menu's item type.
export { deleteImageFile, saveImportedOcrImageBinary, saveOcrImageBinary, type SavedImage } from "./api";
export type { MenuItem } from "./recordMenu";
