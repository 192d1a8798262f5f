// A QR code drawn here from its text (nothing is fetched): dark green modules on white with a
// four-module margin. The settings' channel and the support view show one.
import { useMemo } from "react";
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
