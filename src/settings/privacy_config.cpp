// Published privacy configuration: one value behind a reader-writer lock.
#include "settings/privacy_rules.h"
#include "settings/settings_store.h"

namespace tessmark::settings {

void PrivacyConfig::publish(const PrivacyManagementSettings& next) {
  // Compiled before the lock is taken, so readers are not held up while RE2 works.
  auto rules = privacy_regex_rules_compile(next.custom_regex_rules, next.builtin_regex_overrides);
  bool stop = false;
  {
    std::unique_lock lock(lock_);
    // Compared against the old settings, so it must come before they are overwritten.
    stop = settings_.model_provider != next.model_provider || (settings_.model_enabled && !next.model_enabled);
    if (!(settings_ == next)) {
      settings_ = next;
      rules_ = std::move(rules);
      revision_.fetch_add(1);
    }
  }
  if (stop) stop_worker();
}

PrivacyConfigSnapshot PrivacyConfig::snapshot() const {
  std::shared_lock lock(lock_);
  return {settings_, rules_};
}

PublishedPrivacyRevision PrivacyConfig::published_revision() const {
  // publish changes settings and revision under the exclusive lock, so the pair returned here
  // belongs together.
  std::shared_lock lock(lock_);
  return {settings_, revision_.load()};
}

void PrivacyConfig::stop_worker() {
  stop_generation_.fetch_add(1);
  std::function<void()> stop;
  {
    std::lock_guard lock(stopper_mutex_);
    // Copied so the stopper runs with the mutex released and can itself call set_worker_stopper
    // without deadlock.
    stop = stopper_;
  }
  if (stop) stop();
}

void PrivacyConfig::set_worker_stopper(std::function<void()> f) {
  std::lock_guard lock(stopper_mutex_);
  stopper_ = std::move(f);
}

}  // namespace tessmark::settings
