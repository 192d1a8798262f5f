// What other features use of the record menu: the image saves.
export { deleteImageFile, saveImportedOcrImageBinary, saveOcrImageBinary, type SavedImage } from "./api";
