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
// The read under way or done, until taken or dropped.
let asking: Promise<void> | null = null;
// The early answer once it has come (a failure never is): the list's first render may take it.
let settled: { value: unknown } | null = null;

/**
 * Sends the first page's read through `read` (the list's own command, from api.ts); resolves
 * once the answer has come or failed.
 */
export function startFirstImagePage(read: (args: typeof FIRST_IMAGE_PAGE) => Promise<unknown>): Promise<void> {
  const asked = read(FIRST_IMAGE_PAGE);
  early = asked;
  settled = null;
  // A failure is the taker's to show; an untaken one is not reported.
  asking = asked.then(
    (value) => {
      if (early === asked) settled = { value };
    },
    () => undefined,
  );
  return asking;
}

/** The read sent and not yet taken or dropped (resolves once it has come or failed), else null. */
export function firstImagePageAsked(): Promise<void> | null {
  return early ? asking : null;
}

/** The early answer when `args` are the first page's, once; null otherwise. */
export function takeFirstImagePage(args: object): Promise<unknown> | null {
  if (!early || !sameArgs(args)) return null;
  const answer = early;
  dropFirstImagePage();
  return answer;
}

/** The early answer when it has come and `args` are the first page's, without taking it. */
export function settledFirstImagePage(args: object): { value: unknown } | null {
  return settled && sameArgs(args) ? settled : null;
}

export function dropFirstImagePage(): void {
  early = null;
  asking = null;
  settled = null;
}

function sameArgs(args: object): boolean {
  const given = args as Record<string, unknown>;
  const keys = Object.keys(FIRST_IMAGE_PAGE) as Array<keyof typeof FIRST_IMAGE_PAGE>;
  return Object.keys(given).length === keys.length && keys.every((key) => given[key] === FIRST_IMAGE_PAGE[key]);
}
