// The pins of one kind in one scope for a view: loaded on mount, re-read on the events that change
// them; toggling a record or a whole group (with undo), and reordering.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Translator } from "../i18n/catalogue";
import { errorText } from "../feedback/failureNotice";
import { cleanedIdsOfKind } from "../feedback/dataSettings";
import { toast } from "../feedback/toast";
import { groupErrorText } from "./groupRules";
import { restorePins, RECORD_PINS_CHANGED, announcePinsChanged, queryRecordPins, readPinList, reorderRecordPins, setRecordPin, type PinEntry, type PinScope, type RecordKind, setRecordGroupPin, undoHistoryUnpin, unpinHistoryRecords } from "../records";

interface UnpinAnswer {
  pins: PinEntry[];
  recordIds: string[];
  previousPins: PinEntry[];
  undoToken: string | null;
  archivedCount: number;
}

function readUnpin(answer: unknown): UnpinAnswer {
  const a = (answer ?? {}) as Record<string, unknown>;
  return {
    pins: readPinList(a.pins ?? []),
    recordIds: Array.isArray(a.recordIds) ? a.recordIds.filter((id): id is string => typeof id === "string") : [],
    previousPins: Array.isArray(a.previousPins) ? readPinList(a.previousPins) : [],
    undoToken: typeof a.undoToken === "string" && a.undoToken ? a.undoToken : null,
    archivedCount: typeof a.archivedCount === "number" ? a.archivedCount : 0,
  };
}

const FAVORITE_EVENTS: Partial<Record<RecordKind, string>> = { paste: "tessmark:paste-favorite-changed", path_ref: "tessmark:path-favorite-changed" };
const namesKind = (detail: unknown, kind: RecordKind) => {
  const d = detail as { kind?: unknown; kinds?: unknown } | null | undefined;
  if (!d) return true;
  if (Array.isArray(d.kinds)) return d.kinds.includes(kind);
  if (typeof d.kind === "string") return d.kind === kind;
  return true;
};

export interface RecordPins {
  pins: PinEntry[];
  loaded: boolean;
  error: string | null;
  reload: () => void;
  isPinned: (id: string) => boolean;
  /** Whether a record's toggle is refused now (its own change, a group change or reorder runs, or not loaded). */
  isBlocked: (id: string) => boolean;
  toggle: (id: string, listedIds?: readonly string[]) => Promise<void>;
  setGroupPinned: (groupId: string, memberIds: readonly string[], pinned: boolean) => Promise<void>;
  reorder: (ids: readonly string[]) => Promise<void>;
}

export function useRecordPins(kind: RecordKind, scope: PinScope, t: Translator): RecordPins {
  const [pins, setPins] = useState<PinEntry[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState<ReadonlySet<string>>(new Set());
  const [exclusive, setExclusive] = useState(false);
  const sequence = useRef(0);
  const mounted = useRef(true);

  const load = useCallback(() => {
    const mine = ++sequence.current;
    queryRecordPins(kind, scope).then(
      (list) => {
        if (mine !== sequence.current || !mounted.current) return;
        setPins(list);
        setLoaded(true);
        setError(null);
      },
      (err) => {
        if (mine !== sequence.current || !mounted.current) return;
        setError(errorText(err));
      },
    );
  }, [kind, scope]);

  useEffect(() => {
    mounted.current = true;
    setLoaded(false);
    load();
    let queued = false;
    const reload = () => {
      if (queued) return;
      queued = true;
      queueMicrotask(() => {
        queued = false;
        if (mounted.current) load();
      });
    };
    const onPins = (e: Event) => {
      const d = (e as CustomEvent<{ kind?: string; scope?: string }>).detail;
      if (d?.kind === kind && (d.scope ?? "history") === scope) reload();
    };
    const onKindEvent = (e: Event) => namesKind((e as CustomEvent).detail, kind) && reload();
    const onCleaned = (e: Event) => cleanedIdsOfKind((e as CustomEvent).detail, kind).length > 0 && reload();
    const favoriteEvent = scope === "favorites" ? FAVORITE_EVENTS[kind] : undefined;
    window.addEventListener(RECORD_PINS_CHANGED, onPins);
    window.addEventListener("tessmark:ai-workspace-changed", onKindEvent);
    window.addEventListener("tessmark:lan-sync-history-changed", onKindEvent);
    window.addEventListener("tessmark:clipboard-collection-cleaned", onCleaned);
    if (favoriteEvent) window.addEventListener(favoriteEvent, reload);
    return () => {
      mounted.current = false;
      sequence.current += 1;
      window.removeEventListener(RECORD_PINS_CHANGED, onPins);
      window.removeEventListener("tessmark:ai-workspace-changed", onKindEvent);
      window.removeEventListener("tessmark:lan-sync-history-changed", onKindEvent);
      window.removeEventListener("tessmark:clipboard-collection-cleaned", onCleaned);
      if (favoriteEvent) window.removeEventListener(favoriteEvent, reload);
    };
  }, [kind, scope, load]);

  const pinned = useMemo(() => new Set(pins.map((p) => p.id)), [pins]);
  const pendingRef = useRef(pending);
  pendingRef.current = pending;
  const exclusiveRef = useRef(exclusive);
  exclusiveRef.current = exclusive;
  const pinsRef = useRef(pins);
  pinsRef.current = pins;

  const isBlocked = useCallback((id: string) => !loaded || exclusive || pending.has(id), [loaded, exclusive, pending]);

  const apply = (list: PinEntry[]) => {
    // An answer makes any load still on its way stale.
    sequence.current += 1;
    if (mounted.current) setPins(list);
  };

  const showUnpinToast = (text: string, undo: () => Promise<void>) => {
    toast({
      kind: "info",
      text,
      durationMs: 3000,
      action: {
        label: t("undo"),
        run: () => {
          void undo().catch((err) => toast({ kind: "error", text: t("record_pin_update_failed", errorText(err)) }));
        },
      },
    });
  };

  const toggle = useCallback(
    async (id: string, listedIds?: readonly string[]) => {
      if (!loaded || exclusiveRef.current || pendingRef.current.has(id)) return;
      const wasPinned = pinsRef.current.some((p) => p.id === id);
      const before = pinsRef.current;
      setPending((set) => new Set(set).add(id));
      try {
        if (wasPinned && scope === "history") {
          const answer = readUnpin(await unpinHistoryRecords({ kind, recordIds: [id] }));
          apply(answer.pins);
          announcePinsChanged(kind, scope);
          window.dispatchEvent(new CustomEvent("tessmark:image-group-records-changed", { detail: { kind } }));
          if (answer.undoToken) {
            const token = answer.undoToken;
            showUnpinToast(answer.archivedCount > 0 ? t("record_unpinned_archived", answer.archivedCount) : t("record_unpinned"), async () => {
              await undoHistoryUnpin({ undoToken: token });
              announcePinsChanged(kind, scope);
            });
          }
        } else {
          apply(await setRecordPin(kind, scope, id, !wasPinned));
          announcePinsChanged(kind, scope);
          if (wasPinned) {
            showUnpinToast(t("record_unpinned"), async () => {
              apply(await restorePins(kind, scope, before, listedIds ?? [id]));
            });
          }
        }
      } catch (err) {
        toast({ kind: "error", text: t("record_pin_update_failed", errorText(err)) });
      } finally {
        if (mounted.current)
          setPending((set) => {
            const next = new Set(set);
            next.delete(id);
            return next;
          });
      }
    },
    [kind, scope, loaded, t],
  );

  const setGroupPinned = useCallback(
    async (groupId: string, memberIds: readonly string[], pin: boolean) => {
      if (!loaded || exclusiveRef.current || pendingRef.current.size > 0) return;
      setExclusive(true);
      try {
        if (!pin && scope === "history") {
          const answer = readUnpin(await unpinHistoryRecords({ kind, recordIds: [...memberIds], groupId }));
          apply(answer.pins);
          announcePinsChanged(kind, scope);
          window.dispatchEvent(new CustomEvent("tessmark:image-group-records-changed", { detail: { kind } }));
          if (answer.undoToken) {
            const token = answer.undoToken;
            showUnpinToast(answer.archivedCount > 0 ? t("record_unpinned_archived", answer.archivedCount) : t("image_group_unpinned"), async () => {
              await undoHistoryUnpin({ undoToken: token });
              announcePinsChanged(kind, scope);
            });
          }
        } else {
          const answer = readUnpin(await setRecordGroupPin({ kind, scope, groupId, expectedRecordIds: [...memberIds], pinned: pin }));
          apply(answer.pins);
          announcePinsChanged(kind, scope);
          if (!pin) {
            const previous = answer.previousPins;
            showUnpinToast(t("image_group_unpinned"), async () => {
              apply(await restorePins(kind, scope, previous, memberIds));
            });
          }
        }
      } catch (err) {
        const text = errorText(err);
        toast({
          kind: "error",
          text: /image_group_not_found|image_group_members_changed/.test(text) ? groupErrorText(err, t) : t("record_pin_update_failed", text),
        });
      } finally {
        if (mounted.current) setExclusive(false);
      }
    },
    [kind, scope, loaded, t],
  );

  const reorder = useCallback(
    async (ids: readonly string[]) => {
      if (!loaded || exclusiveRef.current || pendingRef.current.size > 0) return;
      setExclusive(true);
      try {
        apply(await reorderRecordPins(kind, scope, [...ids]));
        announcePinsChanged(kind, scope);
      } catch (err) {
        toast({ kind: "error", text: t("record_pin_update_failed", errorText(err)) });
        load();
      } finally {
        if (mounted.current) setExclusive(false);
      }
    },
    [kind, scope, loaded, t, load],
  );

  return { pins, loaded, error, reload: load, isPinned: (id) => pinned.has(id), isBlocked, toggle, setGroupPinned, reorder };
}
