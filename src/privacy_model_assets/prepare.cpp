// The preparation job: check the folder and runtime, bring each manifest file into place
// (kept, finished from its ".part", or downloaded), verify the whole installation, write
// installation.json. One job at a time; every step is stored and sent as a status.
#include <fstream>

#include "platform/file_facts.h"
#include "privacy_model_assets/privacy_model_assets.h"

namespace tessmark::privacy_model_assets {
namespace fs = std::filesystem;

extern std::atomic<bool> g_preparing;

namespace {
// One flag object lasts for the whole process and is lowered again rather than replaced, so
// pointers handed out earlier still see a later cancel.
CancelFlag g_cancel = std::make_shared<std::atomic<bool>>(false);

// Writes and syncs the revision under a temporary name, then renames it over the marker. A write
// that fails halfway therefore leaves the previous marker as it was.
std::expected<void, std::string> write_marker(const fs::path& folder, const std::string& revision) {
  const fs::path tmp = folder / "installation.tmp";
  std::error_code ec;
  fs::remove(tmp, ec);
  auto fd = platform::open_for_writing(tmp.string(), false);
  if (!fd || platform::write_all(fd->get(), revision) || platform::sync_file(fd->get()))
    return std::unexpected("storage_unavailable");
  fd->reset();
  fs::rename(tmp, folder / "installation.json", ec);
  if (ec) return std::unexpected("storage_unavailable");
  return {};
}
}  // namespace

CancelFlag privacy_model_cancel_flag() { return g_cancel; }
// The exchange lets one caller through. A second caller gets false before the cancel flag is
// touched, so it cannot undo a cancel meant for the running job.
bool privacy_model_begin_preparing() {
  bool expected = false;
  if (!g_preparing.compare_exchange_strong(expected, true)) return false;
  g_cancel->store(false);
  return true;
}
void privacy_model_end_preparing() { g_preparing.store(false); }

void privacy_model_cancel() { g_cancel->store(true); }

std::expected<void, ModelFault> privacy_model_prepare_run(app::AppContext* app, const DownloadPreferences& prefs) {
  const ModelConfig config = model_config();
  auto folder = privacy_model_folder();
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return std::unexpected("storage_unavailable");
  if (auto g = privacy_model_installed_files_check(*folder); !g) return std::unexpected(g.error());
  auto runtime = privacy_model_runtime_locate();
  if (!runtime) return std::unexpected(runtime.error());
  if (auto r = privacy_model_runtime_verify(*runtime); !r) return r;

  std::optional<std::string> source;
  // Holds the manifest sizes of the files already in place, while the callback reports bytes
  // within the current file: after a 100-byte file, 20 bytes into the next one are sent as 120.
  std::uint64_t done = 0;
  for (const auto& file : config.files) {
    if (g_cancel->load()) return std::unexpected(ModelFault::cancelled());
    DownloadProgress progress;
    progress.proxy = prefs.proxy;
    progress.on_bytes = [&](std::uint64_t bytes, const std::string& kind) {
      // Remembered outside the loop so the verifying status can name the last source; it stays
      // empty if no file reported bytes.
      source = kind;
      privacy_model_status_emit(app, {"downloading", std::nullopt, done + bytes, config.total_bytes(), source, true});
    };
    auto r = privacy_model_download(download_sources(config, file.name, prefs.mirror_first), *folder, file, g_cancel, progress);
    if (!r) return r;
    done += file.size;
  }
  privacy_model_status_emit(app, {"verifying", std::nullopt, config.total_bytes(), config.total_bytes(), source, true});
  if (auto v = privacy_model_verify_installation(*folder, g_cancel); !v) return std::unexpected(v.error());
  // Catches a cancel raised as verification ends, so a cancelled job does not go on to write the
  // marker.
  if (g_cancel->load()) return std::unexpected(ModelFault::cancelled());
  return write_marker(*folder, config.revision);
}

}  // namespace tessmark::privacy_model_assets
