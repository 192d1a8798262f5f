// The main window's theme: the setting, with "system" following the OS preference live.
import { useEffect, useState } from "react";

const DARK_QUERY = "(prefers-color-scheme: dark)";

export function useResolvedTheme(setting: "light" | "dark" | "system"): "light" | "dark" {
  const [systemDark, setSystemDark] = useState(() => typeof matchMedia === "function" && matchMedia(DARK_QUERY).matches);
  useEffect(() => {
    if (setting !== "system" || typeof matchMedia !== "function") return;
    const query = matchMedia(DARK_QUERY);
    const onChange = () => setSystemDark(query.matches);
    onChange();
    query.addEventListener("change", onChange);
    return () => query.removeEventListener("change", onChange);
  }, [setting]);
  if (setting === "system") return systemDark ? "dark" : "light";
  return setting;
}
