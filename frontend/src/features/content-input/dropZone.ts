// A pane that takes dropped files or content: marked "drag-over" while something is held over it.
import { useState, type DragEvent } from "react";

export function useDropZone(onDrop: (transfer: DataTransfer) => void) {
  const [dragOver, setDragOver] = useState(false);
  const handlers = {
    onDragOver: (event: DragEvent<HTMLElement>) => {
      event.preventDefault();
      setDragOver(true);
    },
    onDragLeave: (event: DragEvent<HTMLElement>) => {
      if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setDragOver(false);
    },
    onDrop: (event: DragEvent<HTMLElement>) => {
      event.preventDefault();
      setDragOver(false);
      onDrop(event.dataTransfer);
    },
  };
  return { dragOver, handlers };
}
