// The LAN sync drawer as the window composes it: the drawer itself with what it shows of
// other features (the record groups and tags a sending rule names, the receive sound).
import type { Translator } from "../i18n/catalogue";
import LanSyncView from "../features/lan-sync/LanSyncView";
import type { LanSyncSources, SendingLists } from "../features/lan-sync/sources";
import { useKindGroups } from "../grouping";
import { SoundSelect } from "../features/settings/SoundSelect";
import { notificationSound, receiveSound, receiveSoundPlayer } from "../features/settings/notificationSounds";
import { reportSoundFailure, reportSoundPlayed } from "../features/settings/soundOutput";
import { isSystemTag, refreshTags, useTagStore } from "../record-tags";
import type { ViewProps } from "./viewProps";

// A failed read stays the store's error, which the list shows.
const reloadTags = () => void refreshTags().catch(() => undefined);

function useSendingLists(t: Translator): SendingLists {
  const images = useKindGroups("ocr");
  const pastes = useKindGroups("paste");
  const files = useKindGroups("path_ref");
  const tags = useTagStore();
  const kinds = [
    ["ocr", images, t("lan_sync_content_images")],
    ["paste", pastes, t("lan_sync_content_paste")],
    ["path_ref", files, t("lan_sync_content_files")],
  ] as const;
  return {
    groups: kinds.flatMap(([kind, store, label]) => store.groups.map((g) => ({ value: `${kind}:${g.id}`, label: `${g.name} · ${label}` }))),
    groupsLoaded: kinds.every(([, store]) => store.loaded),
    groupsFailed: kinds.some(([, store]) => store.error !== null),
    tags: tags.tags.filter((tag) => !isSystemTag(tag.id)).map((tag) => tag.name),
    tagsLoaded: tags.loaded,
    tagsFailed: tags.error !== null,
    reloadTags,
  };
}

const SOURCES: LanSyncSources = {
  useSendingLists,
  SoundSelect: (props) => (
    <SoundSelect {...props} value={receiveSound(props.value)} otherSound={notificationSound(props.otherSound)} />
  ),
  previewReceiveSound: async (sound) => {
    try {
      const played = await receiveSoundPlayer().preview(receiveSound(sound));
      if (played) reportSoundPlayed();
      return played;
    } catch (error) {
      reportSoundFailure(error);
      throw error;
    }
  },
  stopReceiveSound: () => receiveSoundPlayer().stop(),
  receiveSound,
  notificationSound,
};

export default function LanSyncDrawer(props: ViewProps) {
  return <LanSyncView {...props} sources={SOURCES} />;
}
