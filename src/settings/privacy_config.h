// The process-wide published privacy configuration that privacy management
// reads instead of the settings file: the settings in force, their compiled
// rules and a revision that grows with every change. Also the privacy model
// worker stop, whose work the privacy model plugs in when it exists.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "settings/privacy_settings.h"

namespace tessmark::settings {

struct PrivacyConfigSnapshot {
  PrivacyManagementSettings settings;
  std::shared_ptr<const CompiledPrivacyRules> rules;
};

// Takes the settings over when they differ from those in force; stops the
// worker when the provider changed or the model was switched off. Never fails.
void privacy_settings_publish(const PrivacyManagementSettings& settings);
PrivacyConfigSnapshot privacy_settings_snapshot();
struct PublishedPrivacyRevision {
  PrivacyManagementSettings settings;
  std::uint64_t revision = 0;
};
PublishedPrivacyRevision privacy_published_settings_revision();
std::uint64_t privacy_config_revision();

// Stops the privacy model worker: advances the stop generation, then runs the
// stopper the privacy model registered (nothing while none is registered).
void privacy_worker_stop_global();
std::uint64_t privacy_worker_stop_generation();
// The privacy model registers what a stop does (kill and wait for its worker
// process, shut its worker state down); an empty function removes it.
void set_privacy_worker_stopper(std::function<void()> stopper);

}  // namespace tessmark::settings
