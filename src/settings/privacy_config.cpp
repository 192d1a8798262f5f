// Published privacy configuration: one value behind a reader-writer lock.
#include "settings/privacy_config.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace tessmark::settings {
namespace {

struct Published {
  std::shared_mutex lock;
  PrivacyManagementSettings settings = privacy_management_settings_default();
  std::shared_ptr<const CompiledPrivacyRules> rules = std::make_shared<const CompiledPrivacyRules>();
};

Published& published() {
  static Published p;
  return p;
}

std::atomic<std::uint64_t> g_revision{1};
std::atomic<std::uint64_t> g_stop_generation{1};

std::mutex& stopper_mutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& stopper() {
  static std::function<void()> f;
  return f;
}

}  // namespace

void privacy_settings_publish(const PrivacyManagementSettings& next) {
  auto rules = privacy_regex_rules_compile(next.custom_regex_rules, next.builtin_regex_overrides);
  bool stop = false;
  {
    auto& p = published();
    std::unique_lock lock(p.lock);
    stop = p.settings.model_provider != next.model_provider || (p.settings.model_enabled && !next.model_enabled);
    if (!(p.settings == next)) {
      p.settings = next;
      p.rules = std::move(rules);
      g_revision.fetch_add(1);
    }
  }
  if (stop) privacy_worker_stop_global();
}

PrivacyConfigSnapshot privacy_settings_snapshot() {
  auto& p = published();
  std::shared_lock lock(p.lock);
  return {p.settings, p.rules};
}

PublishedPrivacyRevision privacy_published_settings_revision() {
  auto& p = published();
  std::shared_lock lock(p.lock);
  return {p.settings, g_revision.load()};
}

std::uint64_t privacy_config_revision() { return g_revision.load(); }

void privacy_worker_stop_global() {
  g_stop_generation.fetch_add(1);
  std::function<void()> stop;
  {
    std::lock_guard lock(stopper_mutex());
    stop = stopper();
  }
  if (stop) stop();
}

std::uint64_t privacy_worker_stop_generation() { return g_stop_generation.load(); }

void set_privacy_worker_stopper(std::function<void()> f) {
  std::lock_guard lock(stopper_mutex());
  stopper() = std::move(f);
}

}  // namespace tessmark::settings
