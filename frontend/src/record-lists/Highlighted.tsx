// A label with every search hit marked: the one highlighter of the content lists and history rows.
import { highlightSearch } from "./listRules";

export function Highlighted({ text, search }: { text: string; search: string }) {
  return (
    <>
      {highlightSearch(text, search).map((piece, i) =>
        piece.hit ? (
          <mark key={i} className="search-hit">
            {piece.text}
          </mark>
        ) : (
          <span key={i}>{piece.text}</span>
        ),
      )}
    </>
  );
}
