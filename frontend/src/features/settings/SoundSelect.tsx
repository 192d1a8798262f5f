// The sound select of the two sound settings (notifications, received content): the six
// sounds, the one the other feature uses tagged.
import { Select, Tag } from "antd";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { NOTIFICATION_SOUNDS, type SoundId } from "./notificationSounds";

/** The six sounds; the one the other feature uses carries a tag. */
export function SoundSelect(props: { t: Translator; value: SoundId; otherSound: SoundId; otherTag: MessageKey; disabled?: boolean; onChange: (v: SoundId) => void; label: string }) {
  const { t } = props;
  return (
    <Select<SoundId> value={props.value} disabled={props.disabled} aria-label={props.label} style={{ width: 160 }} popupMatchSelectWidth={false}
      styles={{ popup: { root: { minWidth: 228, maxWidth: "calc(100vw - 32px)" } } }} data-setting-control="notification_sound"
      onChange={props.onChange}
      options={NOTIFICATION_SOUNDS.map((id) => ({
        value: id,
        label: (
          <span>
            {t(`notification_sound_${id}` as MessageKey)}
            {id === props.otherSound && <Tag className="sound-used-tag">{t(props.otherTag)}</Tag>}
          </span>
        ),
      }))} />
  );
}
