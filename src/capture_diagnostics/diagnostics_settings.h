// The diagnostics switches and retention as the settings subsystem keeps them,
// reached through a store the wiring supplies (settings.json in the application;
// an in-memory store with the defaults for tests and bare contexts).
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace tessmark::capture_diagnostics {

struct DiagnosticsSettings {
  bool app_diagnostics_enabled = true;
  bool capture_diagnostics_enabled = false;
  std::uint64_t capture_diagnostics_retention_days = 14;
};

inline constexpr std::uint64_t kRetentionDaysMin = 1;
inline constexpr std::uint64_t kRetentionDaysMax = 365;
std::string retention_range_message();

// Load-modify-save of these three keys, serialised by update_lock().
class DiagnosticsSettingsStore {
 public:
  virtual ~DiagnosticsSettingsStore() = default;
  virtual std::expected<DiagnosticsSettings, std::string> load() = 0;
  // Validates (retention 1 to 365) and persists; on failure nothing changes.
  virtual std::expected<void, std::string> save(const DiagnosticsSettings& settings) = 0;
  virtual std::mutex& update_lock() = 0;
};

class InMemoryDiagnosticsSettings final : public DiagnosticsSettingsStore {
 public:
  explicit InMemoryDiagnosticsSettings(DiagnosticsSettings initial = {}) : values_(initial) {}
  std::expected<DiagnosticsSettings, std::string> load() override;
  std::expected<void, std::string> save(const DiagnosticsSettings& settings) override;
  std::mutex& update_lock() override { return update_lock_; }

 private:
  std::mutex mutex_;
  std::mutex update_lock_;
  DiagnosticsSettings values_;
};

// Managed state through which the diagnostics commands reach the settings.
struct DiagnosticsSettingsPort {
  std::shared_ptr<DiagnosticsSettingsStore> store;
};

}  // namespace tessmark::capture_diagnostics
