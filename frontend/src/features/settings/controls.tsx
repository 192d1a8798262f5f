// Controls bound to one setting: a change goes through the store's road; while it runs the
// control shows loading and ignores another change; a refused change leaves the stored value.
import { Segmented, Select, Switch } from "antd";
import { useState } from "react";
import type { TabProps } from "./tabs/tabProps";

/** Runs one update at a time per control. */
export function useWrite(update: TabProps["update"]) {
  const [pending, setPending] = useState<string | null>(null);
  const write = async (key: string, value: unknown): Promise<boolean> => {
    if (pending) return false;
    setPending(key);
    try {
      return await update(key, value);
    } finally {
      setPending(null);
    }
  };
  return { pending, write };
}

export function SettingSwitch(props: { p: TabProps; name: string; disabled?: boolean; label?: string; onSaved?: (value: boolean) => void }) {
  const { pending, write } = useWrite(props.p.update);
  return (
    <Switch
      checked={props.p.settings[props.name] === true}
      loading={pending !== null}
      disabled={props.disabled}
      aria-label={props.label}
      data-setting-control={props.name}
      onChange={(value) => void write(props.name, value).then((ok) => ok && props.onSaved?.(value))}
    />
  );
}

export function SettingSelect(props: { p: TabProps; name: string; options: Array<{ value: string; label: string }>; width?: number; disabled?: boolean; label?: string }) {
  const { pending, write } = useWrite(props.p.update);
  return (
    <Select
      value={props.p.settings[props.name] as string}
      options={props.options}
      style={{ width: props.width ?? 176 }}
      loading={pending !== null}
      disabled={props.disabled || pending !== null}
      aria-label={props.label}
      data-setting-control={props.name}
      onChange={(value) => void write(props.name, value)}
    />
  );
}

export function SettingSegmented(props: { p: TabProps; name: string; options: Array<{ value: string; label: string }>; disabled?: boolean; label?: string }) {
  const { pending, write } = useWrite(props.p.update);
  return (
    <Segmented
      size="small"
      value={props.p.settings[props.name] as string}
      options={props.options}
      disabled={props.disabled || pending !== null}
      aria-label={props.label}
      data-setting-control={props.name}
      onChange={(value) => void write(props.name, value)}
    />
  );
}
