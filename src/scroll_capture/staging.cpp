// Result staging: the stitched canvas becomes one PNG, written to a staging file, handed to
// the asset store, and the session completes with its result record.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "image_codec/image_codec.h"
#include "scroll_capture/session_state.h"
#include "storage/assets.h"
#include "storage/storage.h"
#include "support/result.h"

namespace tessmark::scroll_capture {
namespace {

constexpr const char* kReasonNames[] = {"capture_limit_reached", "content_changed",     "frame_source_lost",
                                        "low_match_confidence",  "no_overlap",          "stitch_failed",
                                        "user_finished_early",   "unknown"};

std::atomic<std::uint64_t> staged_sequence{0};

std::string staged_name(const std::string& capture_id) {
  std::string name;
  for (char c : capture_id) {
    const bool kept = c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (kept && name.size() < 96) name.push_back(c);
  }
  if (name.empty()) name = "scroll";
  return name + "." + std::to_string(::getpid()) + "." + std::to_string(staged_sequence.fetch_add(1)) + ".png";
}

// Applies `change` when the session is still `id`, then publishes it.
template <class F>
void update_if_current(app::AppContext& app, ScrollCaptureManager& m, const std::string& id, F change) {
  ScrollCaptureSession snapshot;
  {
    std::lock_guard lock(m.mutex);
    if (!m.session || m.session->capture_id != id) return;
    change(*m.session);
    raise_revision(*m.session);
    snapshot = *m.session;
  }
  emit_scroll_capture_state(app, snapshot);
}

Result<storage::AssetSnapshot> persist(app::AppContext& app, const platform::Image& image, const std::string& id) {
  auto store = app.try_state<storage::StorageState>();
  if (!store) return fail(ErrorCode::kNotFound, "no record store");
  auto png = image_codec::encode_png_rgba(image.rgba.data(), image.width, image.height);
  if (!png) return fail(ErrorCode::kIo, "encode: " + png.error().text);
  std::error_code ec;
  const auto dir = std::filesystem::path(app.data_dir()) / "staging" / "scroll-captures";
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ErrorCode::kIo, "create " + dir.string() + ": " + ec.message());
  const auto path = dir / staged_name(id);
  Result<storage::AssetSnapshot> out = fail(ErrorCode::kIo, "write " + path.string());
  {
    // "x": a file of that name already there is an error, never overwritten.
    std::FILE* f = std::fopen(path.c_str(), "wxb");
    if (f) {
      const bool written = std::fwrite(png->data(), 1, png->size(), f) == png->size();
      const bool closed = std::fclose(f) == 0;
      if (written && closed) {
        auto snap = storage::asset_snapshot_create(*store, path.string(), "scrolling_capture", "primary", "scrolling");
        out = snap ? Result<storage::AssetSnapshot>(*snap)
                   : Result<storage::AssetSnapshot>(fail(ErrorCode::kIo, snap.error().display()));
      }
    }
  }
  std::filesystem::remove(path, ec);
  return out;
}

}  // namespace

void stage_scroll_capture_png(app::AppContext& app, ScrollCaptureManager& m, const std::string& id,
                              const ScrollStitcher& stitcher, std::uint8_t partial_reason) {
  update_if_current(app, m, id, [](ScrollCaptureSession& s) {
    s.phase = ScrollCapturePhase::kFinalizing;
    s.error.reset();
    s.keyboard_controls = false;
  });
  const platform::Image image = stitcher_compose(stitcher);
  if (image.height == 0 || image.height != stitcher.canvas_height ||
      image.height > stitcher.settings.max_canvas_height) {
    fail_scroll_capture_if_current(app, m, id, {ScrollErrorKind::kStitchFailed, false, false, "the stitcher produced no image"});
    return;
  }
  update_if_current(app, m, id, [&](ScrollCaptureSession& s) {
    s.phase = ScrollCapturePhase::kSaving;
    s.frame_count = stitcher.frame_count;
    s.captured_height = image.height;
  });
  auto stored = persist(app, image, id);
  if (!stored) {
    std::fprintf(stderr, "scroll capture %s not stored: %s\n", id.c_str(), stored.error().detail.c_str());
    fail_scroll_capture_if_current(app, m, id, {ScrollErrorKind::kSaveFailed, false, false, "stitched PNG could not be persisted"});
    return;
  }
  std::optional<std::string> reason;
  if (partial_reason < std::size(kReasonNames)) reason = kReasonNames[partial_reason];
  update_if_current(app, m, id, [&](ScrollCaptureSession& s) {
    s.phase = reason ? ScrollCapturePhase::kPartial : ScrollCapturePhase::kCompleted;
    s.frame_count = stitcher.frame_count;
    s.captured_height = image.height;
    s.result = ScrollCaptureResult{stored->file_path, stored->asset_file_pk, image.width, image.height,
                                   stitcher.frame_count, reason};
    s.error.reset();
  });
}

}  // namespace tessmark::scroll_capture
