// Scrollbars of scrolled elements show while scrolling and fade 3000 ms after the last scroll.
const HIDE_AFTER_MS = 3000;

export function installScrollbarFade(doc: Document): () => void {
  const timers = new Map<Element, number>();
  const onScroll = (event: Event) => {
    const target = event.target instanceof Element ? event.target : doc.scrollingElement;
    if (!target) return;
    target.setAttribute("data-scrolling", "");
    const previous = timers.get(target);
    if (previous !== undefined) window.clearTimeout(previous);
    timers.set(
      target,
      window.setTimeout(() => {
        target.removeAttribute("data-scrolling");
        timers.delete(target);
      }, HIDE_AFTER_MS),
    );
  };
  doc.addEventListener("scroll", onScroll, { capture: true, passive: true });
  return () => {
    doc.removeEventListener("scroll", onScroll, { capture: true });
    for (const timer of timers.values()) window.clearTimeout(timer);
  };
}
