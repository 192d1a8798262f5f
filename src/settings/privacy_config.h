// The published privacy configuration that privacy management reads instead
// of the settings file: the settings in force, their compiled rules and a
// revision that grows with every change. Also the privacy model worker stop,
// whose work the privacy model registers. Part of the settings state.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "settings/privacy_settings.h"

namespace tessmark::settings {

struct PrivacyConfigSnapshot {
  PrivacyManagementSettings settings;
  std::shared_ptr<const CompiledPrivacyRules> rules;
};

struct PublishedPrivacyRevision {
  PrivacyManagementSettings settings;
  std::uint64_t revision = 0;
};

class PrivacyConfig {
 public:
  // Takes the settings over when they differ from those in force; stops the
  // worker when the provider changed or the model was switched off. Never fails.
  void publish(const PrivacyManagementSettings& settings);
  PrivacyConfigSnapshot snapshot() const;
  PublishedPrivacyRevision published_revision() const;
  std::uint64_t revision() const { return revision_.load(); }

  // Stops the privacy model worker: advances the stop generation, then runs the
  // stopper the privacy model registered (nothing while none is registered).
  void stop_worker();
  std::uint64_t worker_stop_generation() const { return stop_generation_.load(); }
  // The privacy model registers what a stop does (kill and wait for its worker
  // process, shut its worker state down); an empty function removes it.
  void set_worker_stopper(std::function<void()> stopper);

 private:
  mutable std::shared_mutex lock_;
  PrivacyManagementSettings settings_ = privacy_management_settings_default();
  std::shared_ptr<const CompiledPrivacyRules> rules_ = std::make_shared<const CompiledPrivacyRules>();
  std::atomic<std::uint64_t> revision_{1};
  std::atomic<std::uint64_t> stop_generation_{1};
  std::mutex stopper_mutex_;
  std::function<void()> stopper_;
};

}  // namespace tessmark::settings
