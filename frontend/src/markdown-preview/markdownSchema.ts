// What raw HTML and links may reach the page from recognised or generated markdown: the
// sanitiser's GitHub defaults, a few more inline and table tags, no picture sources, no
// loaded images, and links only to the web and to mail.
import { defaultSchema } from "rehype-sanitize";
import type { Options as SanitizeSchema } from "rehype-sanitize";

const ADDED_TAGS = ["abbr", "bdi", "bdo", "caption", "center", "cite", "col", "colgroup", "dfn", "figcaption", "figure", "mark", "small", "time", "u", "wbr"];
const REMOVED_TAGS = new Set(["picture", "source"]);

type Attribute = string | [string, ...(string | number | boolean | RegExp | null | undefined)[]];

function withoutAttributes(list: Attribute[] | undefined, names: string[]): Attribute[] {
  return (list ?? []).filter((a) => !names.includes(Array.isArray(a) ? a[0] : a));
}

export const MARKDOWN_SCHEMA: SanitizeSchema = {
  ...defaultSchema,
  tagNames: [...(defaultSchema.tagNames ?? []).filter((tag) => !REMOVED_TAGS.has(tag)), ...ADDED_TAGS],
  attributes: {
    ...defaultSchema.attributes,
    code: [["className", /^language-./, "math-inline", "math-display"]],
    img: withoutAttributes(defaultSchema.attributes?.img as Attribute[] | undefined, ["src", "longDesc"]),
  },
  protocols: { ...defaultSchema.protocols, href: ["http", "https", "mailto"] },
};

/** Lines starting with a bullet character become markdown list items. */
export function normalizeBullets(text: string): string {
  return text.replace(/^[•·][ \t]*/gm, "- ");
}

/** Long streams are shown as plain text until they end, so each chunk is not parsed again. */
export const STREAMING_MARKDOWN_LIMIT = 500;
