// Shown when the main view cannot be loaded.
import { documentLanguage, nativeMessages } from "../boot/language";

export function MainWindowFailure() {
  const texts = nativeMessages[documentLanguage(document)];
  return (
    <main className="main-window-failure" role="alert" style={{ color: "#c9d1d9", padding: 24 }}>
      <p>{texts.main_window_failed}</p>
      <button onClick={() => window.location.reload()}>{texts.reload_interface}</button>
    </main>
  );
}
