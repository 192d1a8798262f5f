// The page's own window as a title bar drives it: minimize, maximize or restore, dragging, and
// whether it is maximized (followed through resizes while `tracking`). Failures become notices.
import { useCallback, useEffect, useMemo, useState } from "react";
import { getCurrentWindow } from "../../ipc";
import type { Translator } from "../../i18n/catalogue";
import { useFailureNotice } from "../../feedback/failureNotice";

export interface WindowFrame {
  maximized: boolean;
  minimize: () => void;
  toggleMaximize: () => void;
  startDragging: () => void;
}

export function useWindowFrame(t: Translator, tracking: boolean): WindowFrame {
  const current = useMemo(() => getCurrentWindow(), []);
  const fail = useFailureNotice(t);
  const [maximized, setMaximized] = useState(false);

  const refresh = useCallback(
    () => current.isMaximized().then((value) => setMaximized(value === true), (error) => fail("diagnostics_error_window", error)),
    [current, fail],
  );

  useEffect(() => {
    if (!tracking) return;
    const onResize = () => void refresh();
    void refresh();
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, [tracking, refresh]);

  return {
    maximized,
    minimize: () => void current.minimize().catch((error) => fail("minimize", error)),
    toggleMaximize: () =>
      void current.toggleMaximize().then(refresh, (error) => fail(maximized ? "restore" : "maximize", error)),
    startDragging: () => void current.startDragging().catch((error) => fail("diagnostics_error_window", error)),
  };
}
