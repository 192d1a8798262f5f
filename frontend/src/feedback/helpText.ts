// Help texts: one line shows as a paragraph, several as a numbered list.

/** The text's lines (CR LF or LF), each trimmed, empty ones dropped. */
export function helpLines(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line.length > 0);
}
