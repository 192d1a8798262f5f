// The component library's context with the dark theme, for capture windows.
import { ConfigProvider, theme } from "antd";
import type { ReactNode } from "react";

export function DarkProvider(props: { children: ReactNode }) {
  return <ConfigProvider theme={{ algorithm: theme.darkAlgorithm }}>{props.children}</ConfigProvider>;
}
