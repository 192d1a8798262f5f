// The window controls of every custom title bar: pin (main window only), minimize,
// maximize/restore and close. Under the mac style the style sheet reverses their order.
import { BlockOutlined, BorderOutlined, CloseOutlined, MinusOutlined, PushpinFilled, PushpinOutlined } from "@ant-design/icons";
import { Button, Tooltip } from "antd";
import type { MessageKey, Translator } from "../i18n/catalogue";
import type { WindowFrame } from "./useWindowFrame";
import "./window-chrome.css";

export function WindowControls(props: {
  t: Translator;
  frame: WindowFrame;
  closeLabel: MessageKey;
  onClose: () => void;
  pin?: { pinned: boolean; onToggle: () => void };
}) {
  const { t, frame, pin } = props;
  const pinLabel = pin?.pinned ? t("unpin_window") : t("pin_window");
  return (
    <div className="window-controls" data-no-drag>
      {pin && (
        <Tooltip title={pinLabel}>
          <Button type="text" className="window-pin" aria-label={pinLabel} aria-pressed={pin.pinned}
            icon={pin.pinned ? <PushpinFilled /> : <PushpinOutlined />} onClick={pin.onToggle} />
        </Tooltip>
      )}
      <Button type="text" className="window-minimize" aria-label={t("minimize")} icon={<MinusOutlined />} onClick={frame.minimize} />
      <Button type="text" className="window-maximize" aria-label={frame.maximized ? t("restore") : t("maximize")}
        icon={frame.maximized ? <BlockOutlined /> : <BorderOutlined />} onClick={frame.toggleMaximize} />
      <Button type="text" className="window-close" aria-label={t(props.closeLabel)} icon={<CloseOutlined />} onClick={props.onClose} />
    </div>
  );
}
