// Search matches in a row's label (letters A to Z match in either case, other characters
// exactly). A small stand-in until the shared card highlighting is available to these lists.
export interface Part {
  text: string;
  hit: boolean;
}

const fold = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

export function highlightParts(text: string, search: string): Part[] {
  const needle = fold(search.trim());
  if (!needle) return [{ text, hit: false }];
  const hay = fold(text);
  const out: Part[] = [];
  let at = 0;
  for (let i = hay.indexOf(needle); i >= 0; i = hay.indexOf(needle, i + needle.length)) {
    if (i > at) out.push({ text: text.slice(at, i), hit: false });
    out.push({ text: text.slice(i, i + needle.length), hit: true });
    at = i + needle.length;
  }
  if (at < text.length) out.push({ text: text.slice(at), hit: false });
  return out;
}
