// privacy_model_status, privacy_model_prepare (starts the job on the blocking pool) and
// privacy_model_cancel.
#include <fstream>
#include <sstream>

#include "app/app_context.h"
#include "commands/commands.h"
#include "net/net.h"
#include "privacy_model_assets/privacy_model_assets.h"
#include "settings/settings_store.h"
#include "support/json.h"

namespace tessmark::privacy_model_assets {

Json status_json(const PrivacyModelStatus& s);

namespace {

using commands::CommandResult;
using commands::Invocation;

// Each handler in this file calls this first. A provider that is left out passes; one that is
// given must be exactly the supported name.
std::expected<void, Json> check_provider(Invocation& inv) {
  auto provider = inv.optional_arg<std::string>("provider");
  if (!provider) return std::unexpected(provider.error());
  if (*provider && **provider != "morvanta_guard") return std::unexpected(Json("privacy_model_invalid_provider"));
  return {};
}

CommandResult status_command(Invocation& inv) {
  if (auto p = check_provider(inv); !p) return std::unexpected(p.error());
  return commands::Reply(status_json(privacy_model_status_compute()));
}

// Turns the run's outcome into the closing status. Success reports the total for both counts
// whatever bytes says, while a cancelled or failed run keeps the bytes it had reached.
PrivacyModelStatus final_status(const std::expected<void, ModelFault>& result, std::uint64_t bytes,
                                std::optional<std::string> source) {
  using Kind = ModelFault::Kind;
  const std::uint64_t total = model_config().total_bytes();
  if (result) return {"ready", std::nullopt, total, total, source, true};
  const ModelFault& fault = result.error();
  if (fault.kind == Kind::kCancelled) return {"cancelled", fault.code, bytes, total, source, true};
  // Only a missing or failed runtime clears this flag; a download or storage fault says nothing
  // about the runtime, so it stays true.
  const bool runtime = fault.kind != Kind::kRuntimeMissing && fault.kind != Kind::kRuntimeFailed;
  return {"error", fault.code, bytes, total, source, runtime};
}

CommandResult prepare_command(Invocation& inv) {
  if (auto p = check_provider(inv); !p) return std::unexpected(p.error());
  // Claims the preparing slot, so a second request during a run gets privacy_model_busy. Once
  // claimed, the slot has to be given back, which the job does as its last step.
  if (!privacy_model_begin_preparing()) return commands::error_text("privacy_model_busy");
  // The job can outlive this call, so it captures the context pointer and not inv, which is only a
  // reference to the caller's object.
  app::AppContext* app = &inv.app();
  const std::uint64_t total = model_config().total_bytes();
  // Sent before the job is spawned, so that "preparing" comes ahead of any status the job sends.
  privacy_model_status_emit(app, {"preparing", std::nullopt, 0, total, std::nullopt, true});
  app->runtime().spawn_blocking([app] {
    // If reading the preferences or the run itself throws, this value stands and a final status
    // still goes out.
    std::expected<void, ModelFault> result = std::unexpected(ModelFault("storage_unavailable"));
    try {
      auto prefs = download_preferences(settings::settings_file_path());
      result = prefs ? privacy_model_prepare_run(app, *prefs) : std::unexpected(ModelFault(prefs.error()));
    } catch (...) {
    }
    // Bytes and source come from the last status, so a cancelled or failed run closes with the
    // last known progress.
    auto last = privacy_model_last_status();
    privacy_model_status_emit(app, final_status(result, last ? last->downloaded_bytes : 0,
                                                last ? last->download_source : std::nullopt));
    // Comes after the final status, so that a new run cannot send its first status before this one
    // has sent its last.
    privacy_model_end_preparing();
  });
  return commands::Reply(Json());
}

CommandResult cancel_command(Invocation& inv) {
  if (auto p = check_provider(inv); !p) return std::unexpected(p.error());
  privacy_model_cancel();
  return commands::Reply(Json());
}

}  // namespace

std::expected<DownloadPreferences, std::string> download_preferences(const std::string& settings_path) {
  DownloadPreferences prefs;
  std::ifstream in(settings_path, std::ios::binary);
  if (!in) return prefs;  // no settings yet: the defaults
  std::stringstream buf;
  buf << in.rdbuf();
  // Parses without exceptions. Broken JSON or a top level that is not an object is an error here,
  // unlike a missing file.
  Json j = Json::parse(buf.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("storage_unavailable");
  // A flag is on only when the key holds a real boolean true; the string "true" or the number 1
  // reads as off.
  auto flag = [&](const char* key) { return j.contains(key) && j.at(key).is_boolean() && j.at(key).get<bool>(); };
  prefs.mirror_first = flag("privacy_model_china_mirror");
  // The mirror takes precedence: with both flags set, the proxy settings are not looked at.
  if (!prefs.mirror_first && flag("privacy_model_proxy_enabled")) {
    std::string url = j.value("privacy_model_proxy_url", std::string());
    if (url.empty()) return std::unexpected("proxy_required");
    auto parsed = net::parse_url(url);
    // Accepts only a plain http proxy on the loopback host, with no credentials, path, query or
    // fragment. An https or remote proxy gives proxy_invalid.
    if (!parsed || parsed->scheme != "http" || !parsed->host || parsed->has_credentials ||
        !net::is_loopback_host(*parsed->host) || !parsed->root_path || parsed->has_query || parsed->has_fragment)
      return std::unexpected("proxy_invalid");
    prefs.proxy = url;
  }
  return prefs;
}

void register_privacy_model_asset_commands(commands::Dispatcher& dispatcher) {
  commands::register_command(dispatcher, "privacy_model_status", status_command);
  commands::register_command(dispatcher, "privacy_model_prepare", prepare_command);
  commands::register_command(dispatcher, "privacy_model_cancel", cancel_command);
}

}  // namespace tessmark::privacy_model_assets
