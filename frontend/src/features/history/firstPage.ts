// The image history's first page, asked for when the main window's script starts: the answer then
// comes while the view's code loads and renders. Only the list's own first load takes it, with the
// same arguments; once the window's first render is done an untaken answer is dropped, so a view
// opened later reads the store afresh.
/** What the image history sends for its first page with no filters (api.ts `readImagePage`). */
export const FIRST_IMAGE_PAGE = {
  pinnedFirst: true,
  includeArchived: false,
  onlyFavorites: false,
  groupsOnly: false,
  cursor: null,
  limit: 100,
  includeVersions: false,
} as const;

let early: Promise<unknown> | null = null;

/** Sends the first page's read through `read` (the list's own command, from api.ts). */
export function startFirstImagePage(read: (args: typeof FIRST_IMAGE_PAGE) => Promise<unknown>): void {
  early = read(FIRST_IMAGE_PAGE);
  // A failure is the taker's to show; an untaken one is not reported.
  early.catch(() => undefined);
}

/** The early answer when `args` are the first page's, once; null otherwise. */
export function takeFirstImagePage(args: object): Promise<unknown> | null {
  if (!early || !sameArgs(args)) return null;
  const answer = early;
  early = null;
  return answer;
}

export function dropFirstImagePage(): void {
  early = null;
}

function sameArgs(args: object): boolean {
  const given = args as Record<string, unknown>;
  const keys = Object.keys(FIRST_IMAGE_PAGE) as Array<keyof typeof FIRST_IMAGE_PAGE>;
  return Object.keys(given).length === keys.length && keys.every((key) => given[key] === FIRST_IMAGE_PAGE[key]);
}
