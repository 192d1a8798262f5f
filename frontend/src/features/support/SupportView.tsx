// The support dialog (top-bar action 7, and the reminder): two tip codes, the notes, the
// journal of recorded tips, and the answers. It gates nothing; every answer only changes
// when the reminder comes back.
import { Button, Checkbox, Collapse, Popconfirm, Space, Tag } from "antd";
import { useEffect, useState } from "react";
import type { ViewProps } from "../../views/viewProps";
import { QrCode } from "../../feedback/QrCode";
import { MAKER } from "../../desktop/maker";
import { CLOSE_SUPPORT, setSupportSaving, useSupportOpening } from "./supportReminder";
import { daysSince, dismissPatch, realmOf, recordPatch, supportHistory } from "./supportRules";
import "./support.css";
import { saveSettings, useSettings } from "../../app-settings";

const close = () => window.dispatchEvent(new Event(CLOSE_SUPPORT));

export default function SupportView({ t }: ViewProps) {
  const { settings } = useSettings();
  const opening = useSupportOpening();
  const automatic = opening.automatic;
  const [recording, setRecording] = useState(false);
  const [saving, setSaving] = useState(false);
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  const confirmedAt = Number(settings.payment_confirmed_at) || 0;
  const [keepConfirmed, setKeepConfirmed] = useState(confirmedAt > 0);
  // Each opening starts afresh.
  useEffect(() => {
    setRecording(false);
    setNote(null);
  }, [opening.sequence]);
  useEffect(() => setKeepConfirmed(confirmedAt > 0), [confirmedAt, opening.sequence]);

  const history = supportHistory(settings);
  const now = Date.now();
  const realm = realmOf(history.length);
  const save = async (patch: Record<string, unknown>, done?: string) => {
    setSaving(true);
    setSupportSaving(true);
    try {
      const ok = await saveSettings(patch);
      setNote(ok ? (done ? { ok: true, text: done } : null) : { ok: false, text: t("payment_save_failed") });
      return ok;
    } catch {
      setNote({ ok: false, text: t("payment_save_failed") });
      return false;
    } finally {
      setSaving(false);
      setSupportSaving(false);
    }
  };
  const record = async () => {
    if (await save(recordPatch(settings, Date.now()), t("payment_recorded_thanks"))) setRecording(false);
  };
  const later = async () => {
    const patch = dismissPatch(settings, automatic, Date.now());
    if (patch && !(await save(patch))) return;
    close();
  };
  const mute = async () => {
    if (await save({ payment_muted: true })) close();
  };
  const activation = Number(settings.payment_activation_time) || now;

  return (
    <div className="support-dialog" data-support-automatic={String(automatic)} aria-busy={saving}>
      <h3>{t(keepConfirmed && confirmedAt > 0 ? "payment_title_thanks" : "payment_title")}</h3>
      <p className="support-days">{confirmedAt > 0 ? t("payment_supported_days", daysSince(confirmedAt, now)) : t("payment_days_used", daysSince(activation, now))}</p>
      {/* The maker's tip pages, shown as codes to scan where the maker configured them. */}
      {MAKER.tipCodes.length > 0 && (
        <div className="support-codes">
          {MAKER.tipCodes.map((code) => (
            <figure key={code.url}>
              <QrCode value={code.url} size={160} label={t(code.alt)} />
              <figcaption>{t(code.label)}</figcaption>
            </figure>
          ))}
        </div>
      )}
      <p>{t("payment_note_software")}</p>
      <p className="support-note">{t("payment_note_hint")}</p>
      {history.length > 0 && (
        <Collapse size="small" items={[{
          key: "journal",
          label: <Space>{realm && <Tag color="gold">{t(realm)}</Tag>}{t("payment_history_count", history.length)}</Space>,
          children: (
            <>
              <p className="support-note">{t("payment_history_hint")}</p>
              <ul className="support-journal">
                {history.map((at) => (
                  <li key={at} data-support-entry={at}>
                    {new Date(at).toLocaleString(undefined, { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", hour12: false })}
                    <Popconfirm title={t("payment_history_remove_confirm")} onConfirm={() => void save({ payment_support_history: history.filter((h) => h !== at) })}>
                      <Button size="small" type="link" disabled={saving}>{t("payment_history_remove_label")}</Button>
                    </Popconfirm>
                  </li>
                ))}
              </ul>
            </>
          ),
        }]} />
      )}
      {recording ? (
        <div className="support-record" role="group" aria-label={t("payment_record_question")}>
          <strong>{t("payment_record_question")}</strong>
          <p className="support-note">{t("payment_record_hint")}</p>
          <Space>
            <Button type="primary" loading={saving} data-support-record-yes onClick={() => void record()}>{t("payment_record_yes")}</Button>
            <Button disabled={saving} onClick={() => setRecording(false)}>{t("payment_record_back")}</Button>
          </Space>
        </div>
      ) : (
        <Space wrap className="support-actions">
          <Button type="primary" disabled={saving} data-support-confirm onClick={() => setRecording(true)}>
            {t(confirmedAt > 0 ? "payment_confirm_again" : "payment_confirm_action")}
          </Button>
          {confirmedAt > 0 && (
            <>
              <Checkbox checked={keepConfirmed} disabled={saving} onChange={(e) => setKeepConfirmed(e.target.checked)}>{t("payment_confirmed")}</Checkbox>
              {!keepConfirmed && (
                <Button disabled={saving} data-support-save onClick={() => void save({ payment_confirmed_at: 0, payment_last_shown: Date.now() })}>{t("payment_save_change")}</Button>
              )}
            </>
          )}
          {confirmedAt === 0 && <Button disabled={saving} data-support-later onClick={() => void later()}>{t("payment_later")}</Button>}
          {automatic && <Button type="text" disabled={saving} data-support-mute onClick={() => void mute()}>{t("payment_never")}</Button>}
        </Space>
      )}
      {!keepConfirmed && confirmedAt > 0 && <p className="support-note">{t("payment_unconfirm_hint")}</p>}
      {note && <p className={note.ok ? "support-done" : "support-failed"} role={note.ok ? "status" : "alert"}>{note.text}</p>}
    </div>
  );
}
