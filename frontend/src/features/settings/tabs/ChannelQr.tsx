// The maker's channel as a QR code, drawn here from the address (nothing is fetched): dark green
// modules on white with a four-module margin, 123 px, enlargeable to 246 px.
import { Button, Modal } from "antd";
import { useMemo, useState } from "react";
import { encode } from "uqr";

const DARK = "#14532d";

export function QrCode(props: { value: string; size: number; label: string }) {
  const path = useMemo(() => {
    const { data } = encode(props.value, { ecc: "M", border: 4 });
    let d = "";
    data.forEach((row, y) => row.forEach((dark, x) => {
      if (dark) d += `M${x} ${y}h1v1h-1z`;
    }));
    return { d, size: data.length };
  }, [props.value]);
  return (
    <svg role="img" aria-label={props.label} width={props.size} height={props.size} viewBox={`0 0 ${path.size} ${path.size}`}
      shapeRendering="crispEdges" className="settings-qr" data-qr-modules={path.size}>
      <rect width={path.size} height={path.size} fill="#ffffff" />
      <path d={path.d} fill={DARK} />
    </svg>
  );
}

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
