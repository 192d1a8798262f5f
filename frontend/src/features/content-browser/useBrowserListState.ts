// The combined list's state: search (debounced, never blocking typing) and filters, the pages
// of rows, the content groups and the members of expanded groups, and which files are missing.
import type { InputRef } from "antd";
import { useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { buildContentQuery, SEARCH_DEBOUNCE_MS } from "../../record-lists/listRules";
import { useContentList } from "./useContentList";
import { usePathAvailability } from "./usePathAvailability";
import { subscribeTagNavigation, takeTagNavigation } from "../../record-tags";
import { getContentGroupRecords, type ContentGroupInfo, recordFilePath, type ContentItem } from "../../records";
import { loadContentGroups, useContentGroups } from "../../grouping";

export type MembersState = { state: "loading" | "slow" | "failed" | "ready"; items: ContentItem[] };

export function useBrowserListState(options: { active: boolean; scope: string; groupsOnly?: boolean; scrollRef: RefObject<HTMLDivElement | null> }) {
  const { active, scope, scrollRef } = options;

  // ---- search and filters ----
  const [searchText, setSearchText] = useState("");
  const [search, setSearch] = useState("");
  const [includeArchived, setIncludeArchived] = useState(false);
  const [onlyFavorites, setOnlyFavorites] = useState(false);
  const [groupsOnlyLocal, setGroupsOnly] = useState(false);
  const [tagIds, setTagIds] = useState<string[]>([]);
  // The tag the user came with from the tag manager stays in the filter even where it is unavailable.
  const [navigatedTagId, setNavigatedTagId] = useState<string | null>(null);
  const groupsOnly = options.groupsOnly ?? groupsOnlyLocal;
  const searchRef = useRef<InputRef>(null);

  useEffect(() => {
    const trimmed = searchText.trim();
    if (trimmed === search) return;
    const timer = window.setTimeout(() => setSearch(trimmed), SEARCH_DEBOUNCE_MS);
    return () => window.clearTimeout(timer);
  }, [searchText, search]);

  const query = buildContentQuery({ scope, search, tagIds, includeArchived, groupsOnly, onlyFavorites });
  const list = useContentList(query, active);
  const filtersActive = search !== "" || searchText.trim() !== "" || tagIds.length > 0 || onlyFavorites || groupsOnly;

  const clearFilters = () => {
    setSearchText("");
    setSearch("");
    setTagIds([]);
    setOnlyFavorites(false);
    setGroupsOnly(false);
    searchRef.current?.focus();
  };

  // Switches whose records went away turn off.
  useEffect(() => {
    if (!list.counts) return;
    if (list.counts.archivedCount === 0 && includeArchived) setIncludeArchived(false);
    if (list.counts.favoriteCount === 0 && onlyFavorites) setOnlyFavorites(false);
  }, [list.counts, includeArchived, onlyFavorites]);

  useEffect(() => {
    if (scope !== "history") return;
    const showOnly = (archived: boolean, tags: string[]) => {
      setSearchText("");
      setSearch("");
      setTagIds(tags);
      setOnlyFavorites(false);
      setGroupsOnly(false);
      setIncludeArchived(archived);
      scrollRef.current?.scrollTo({ top: 0 });
    };
    const onImported = (event: Event) => {
      const detail = (event as CustomEvent<{ includeArchived?: unknown }>).detail;
      showOnly(detail?.includeArchived === true, []);
    };
    // Every kind is listed here, so any kind's request is taken; archived records count in the manager too.
    const takeNavigation = () => {
      const request = takeTagNavigation(() => true);
      if (!request) return;
      setNavigatedTagId(request.tagId);
      showOnly(true, [request.tagId]);
    };
    takeNavigation();
    const stopNavigation = subscribeTagNavigation(takeNavigation);
    window.addEventListener("tessmark:view-imported-records", onImported);
    return () => {
      stopNavigation();
      window.removeEventListener("tessmark:view-imported-records", onImported);
    };
  }, [scope]);

  // ---- groups ----
  // The window's one group store: read again only on changes that may touch a group.
  // The revision of the rows shown: what depends on it changes with the answer, in the same
  // render, not in one of its own before the answer is read.
  const contentRevision = list.revision;
  const groupStore = useContentGroups(active);
  const groups = useMemo(
    () => (groupStore.loaded ? new Map<string, ContentGroupInfo>(groupStore.groups.map((g) => [g.id, g])) : null),
    [groupStore.loaded, groupStore.groups],
  );
  const groupsFailed = groupStore.error !== null;
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  // Members of expanded groups, read once per content revision of the rows; "slow" after 300 ms.
  const [members, setMembers] = useState<Map<string, MembersState>>(new Map());
  const membersGeneration = useRef(0);
  useEffect(() => {
    membersGeneration.current += 1;
    // With no group open there is nothing to forget, and nothing to draw again.
    setMembers((current) => (current.size === 0 ? current : new Map()));
  }, [contentRevision]);
  useEffect(() => {
    const generation = membersGeneration.current;
    for (const groupId of expanded) {
      if (members.has(groupId)) continue;
      const put = (value: MembersState) => {
        if (membersGeneration.current !== generation) return;
        setMembers((current) => {
          const known = current.get(groupId)?.state;
          if (value.state === "slow" && known !== "loading") return current;
          return new Map(current).set(groupId, value);
        });
      };
      put({ state: "loading", items: [] });
      window.setTimeout(() => put({ state: "slow", items: [] }), 300);
      getContentGroupRecords(groupId).then(
        (answer) => put({ state: "ready", items: Array.isArray(answer?.records) ? answer.records : [] }),
        () => put({ state: "failed", items: [] }),
      );
    }
  }, [expanded, members]);

  // ---- rows ----
  const pinnedRows = useMemo(() => list.items.filter((row) => row.pinned), [list.items]);
  const rows = useMemo(() => list.items.filter((row) => !row.pinned), [list.items]);
  const pinnedCount = list.counts?.pinnedCount ?? pinnedRows.length;
  const total = list.counts?.total ?? list.items.length;
  const pathRows = useMemo(
    () => list.items.flatMap((row) => (row.record && row.record.reference.kind === "path_ref" ? [recordFilePath(row.record)].filter((p): p is string => !!p) : [])),
    [list.items],
  );
  const availability = usePathAvailability(active ? pathRows : []);
  const missing = (item: ContentItem) => {
    const path = recordFilePath(item);
    const known = path ? availability.get(path) : undefined;
    if (known !== undefined) return !known;
    return item.reference.kind === "path_ref" && item.record.exists === false;
  };

  return {
    filters: {
      searchText,
      setSearchText,
      search,
      setSearch,
      includeArchived,
      setIncludeArchived,
      onlyFavorites,
      setOnlyFavorites,
      groupsOnly,
      setGroupsOnly,
      tagIds,
      setTagIds,
      navigatedTagId,
      searchRef,
      filtersActive,
      clearFilters,
    },
    query,
    list,
    contentRevision,
    groups,
    groupsFailed,
    retryGroups: () => void loadContentGroups(),
    expanded,
    setExpanded,
    members,
    setMembers,
    pinnedRows,
    rows,
    pinnedCount,
    total,
    missing,
  };
}
