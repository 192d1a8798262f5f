// The component library's context with the dark theme, for capture windows.
import { ConfigProvider } from "antd";
import type { ReactNode } from "react";
import { componentTheme } from "../../appearance/componentTheme";

const darkTheme = componentTheme("dark");

export function DarkProvider(props: { children: ReactNode }) {
  return <ConfigProvider theme={darkTheme}>{props.children}</ConfigProvider>;
}
