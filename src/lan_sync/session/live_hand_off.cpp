// Received live text on this device, hosting or joined alike: recorded (and kept in the
// paste history when the user keeps received text), then the newest text handed to the
// clipboard through the program's own write, so clipboard collection never takes it back,
// and told to the window.
#include "lan_sync/session/live_history.h"
#include "lan_sync/session/session.h"
#include "settings/settings_store.h"

namespace tessmark::lan_sync {

LiveTextKeepers lan_live_text_keepers(app::AppContext& app) {
  LiveTextKeepers k;
  std::weak_ptr<settings::SettingsState> settings_state = app.try_state<settings::SettingsState>();
  auto recorder = std::make_shared<LiveTextRecorder>(
      app.try_state<storage::StorageState>(), [settings_state]() -> std::optional<LiveTextKeeping> {
        auto held = settings_state.lock();
        if (!held) return std::nullopt;
        auto loaded = held->store.load();
        if (!loaded) return std::nullopt;
        return live_text_keeping(*loaded);
      });
  k.record = [recorder](const std::vector<LiveText>& entries, const StopFlag& stop) {
    return recorder->record(entries, stop);
  };
  k.history_changed = [app = &app](const LiveRecordOutcome& o) {
    app->emit("lan-sync-history-changed",
              Json{{"receivedIds", Json::array()},
                   {"createdImageIds", Json::array()},
                   {"receivedPasteIds", o.received_paste_ids},
                   {"createdPasteIds", Json::array()},
                   {"receivedPathIds", Json::array()},
                   {"createdPathIds", Json::array()},
                   {"archivedIds", o.archived_ids},
                   {"auxiliaryChanged", o.auxiliary_changed}},
              "main");
  };
  k.changed = [app = &app](const StoredLiveText& payload) {
    const bool blank = live_text_is_blank(payload.entry.text);
    if (!blank) {
      app->emit("lan-sync-received", Json{{"receivedAt", payload.received_at_ms}}, "main");
      // The same lock as the received paths: one clipboard step at a time.
      std::lock_guard lock(received_clipboard_lock());
      const ReceivedClipboardSeams clipboard = received_clipboard_seams(app);
      if (auto settings = clipboard.settings ? clipboard.settings() : std::nullopt;
          settings && settings->lan_transfer_copy_received_text)
        lan_write_transfer_clipboard(clipboard, payload.entry.text, "text", 1, "");
    }
    app->emit("lan-live-text-changed", serialize_live_text_payload(payload), "main");
    // A text that matched an item already there adds nothing to a workspace.
    if (!blank && (!payload.history_saved || payload.newly_saved))
      app->emit("workspace-content-added",
                Json{{"workspace", payload.history_saved ? "paste" : "transfer"}, {"source", "background"}}, "main");
  };
  return k;
}

}  // namespace tessmark::lan_sync
