// The main window's frame: a title area the window is dragged by, and its controls.
import { ConfigProvider, Button, Space, Typography, theme } from "antd";
import { useEffect, useState } from "react";
import { getCurrentWindow, invoke } from "../ipc";

export function MainWindow() {
  const [status, setStatus] = useState("");
  const current = getCurrentWindow();
  useEffect(() => {
    invoke<boolean>("get_administrator_status")
      .then((elevated) => setStatus(elevated ? "administrator" : "standard"))
      .catch(() => setStatus("unavailable"));
  }, []);
  return (
    <ConfigProvider theme={{ algorithm: theme.darkAlgorithm }}>
      <div className="main-window" style={{ display: "flex", flexDirection: "column", height: "100%", color: "#c9d1d9" }}>
        <header
          className="title-bar"
          data-drag-region
          onMouseDown={(e) => {
            if (e.button === 0 && e.target === e.currentTarget) void current.startDragging().catch(() => {});
          }}
          onDoubleClick={(e) => {
            if (e.target === e.currentTarget) void current.toggleMaximize().catch(() => {});
          }}
          style={{ display: "flex", alignItems: "center", justifyContent: "space-between", padding: "6px 12px", background: "#161b22", userSelect: "none" }}
        >
          <Typography.Text strong>Tessmark</Typography.Text>
          <Space size={4}>
            <Button size="small" type="text" aria-label="minimize" onClick={() => void current.minimize().catch(() => {})}>—</Button>
            <Button size="small" type="text" aria-label="maximize" onClick={() => void current.toggleMaximize().catch(() => {})}>□</Button>
            <Button size="small" type="text" aria-label="close" onClick={() => void current.close().catch(() => {})}>✕</Button>
          </Space>
        </header>
        <section className="main-window-body" data-status={status} style={{ flex: 1, padding: 24 }}>
          <Typography.Title level={3} style={{ marginTop: 0 }}>Tessmark</Typography.Title>
        </section>
      </div>
    </ConfigProvider>
  );
}
