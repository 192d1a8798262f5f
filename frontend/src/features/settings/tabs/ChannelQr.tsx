// The maker's channel as a QR code, 123 px, enlargeable to 246 px.
import { Button, Modal } from "antd";
import { useState } from "react";
import { QrCode } from "../../../feedback/QrCode";

export function ChannelQr(props: { value: string; label: string; enlargeLabel: string; title: string }) {
  const [large, setLarge] = useState(false);
  return (
    <>
      <Button type="text" className="settings-qr-button" aria-label={props.enlargeLabel} onClick={() => setLarge(true)} data-qr-enlarge>
        <QrCode value={props.value} size={123} label={props.label} />
      </Button>
      <Modal open={large} width={320} title={props.title} footer={null} onCancel={() => setLarge(false)} destroyOnHidden>
        <div className="settings-qr-large"><QrCode value={props.value} size={246} label={props.label} /></div>
      </Modal>
    </>
  );
}
