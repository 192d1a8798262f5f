// What the drawer shows of other parts of the window, handed in by the window's composition:
// the record groups and tags a sending rule can name, and the receive sound's select and
// preview (the sound players belong to the settings).
import type { ComponentType } from "react";
import type { MessageKey, Translator } from "../../i18n/catalogue";

export interface GroupChoice {
  /** "<kind>:<id>", as the sending rule names a group. */
  value: string;
  label: string;
}

export interface SendingLists {
  groups: GroupChoice[];
  groupsLoaded: boolean;
  groupsFailed: boolean;
  /** The names of the user's own tags. */
  tags: string[];
  tagsLoaded: boolean;
  tagsFailed: boolean;
  /** Reads the tags again (a retry, or tags made since they were read). */
  reloadTags: () => void;
}

export interface SoundSelectProps {
  t: Translator;
  value: string;
  otherSound: string;
  otherTag: MessageKey;
  disabled?: boolean;
  onChange: (value: string) => void;
  label: string;
}

export interface LanSyncSources {
  /** A hook: the lists, loaded on first use. */
  useSendingLists: (t: Translator) => SendingLists;
  SoundSelect: ComponentType<SoundSelectProps>;
  /** Plays `sound` once; false when it was not played. Throws when playback failed. */
  previewReceiveSound: (sound: string) => Promise<boolean>;
  stopReceiveSound: () => void;
  /** The known sound a setting's value stands for. */
  receiveSound: (value: unknown) => string;
  notificationSound: (value: unknown) => string;
}

const noLists: SendingLists = {
  groups: [],
  groupsLoaded: false,
  groupsFailed: false,
  tags: [],
  tagsLoaded: false,
  tagsFailed: false,
  reloadTags: () => undefined,
};

/** Without a composition (unit tests): nothing to choose from and no sound. */
export const NO_SOURCES: LanSyncSources = {
  useSendingLists: () => noLists,
  SoundSelect: () => null,
  previewReceiveSound: async () => false,
  stopReceiveSound: () => undefined,
  receiveSound: (value) => (typeof value === "string" ? value : "soft"),
  notificationSound: (value) => (typeof value === "string" ? value : "pluck"),
};
