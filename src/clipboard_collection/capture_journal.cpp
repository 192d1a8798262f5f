#include "clipboard_collection/capture_journal.h"

#include "clipboard_collection/collection_internal.h"
#include "platform/clipboard.h"

namespace tessmark::clipboard_collection {

namespace cd = capture_diagnostics;

cd::CaptureLogEvent journal_event(const std::string& capture_id, std::string_view stage, std::string_view outcome,
                                  std::optional<std::uint64_t> generation) {
  cd::CaptureLogEvent event;
  event.stage = cd::capture_stage_parse(stage);
  event.capture_id = capture_id;
  event.outcome = cd::capture_outcome_parse(outcome);
  event.session_generation = generation;
  return event;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

std::vector<cd::EnumIndex> clipboard_available_image_formats(const std::vector<std::string>& targets) {
  bool dib = false, png = false;
  for (const auto& t : clipboard_image_targets(targets)) (t == platform::kTargetPng ? png : dib) = true;
  std::vector<cd::EnumIndex> out;
  if (dib) out.push_back(cd::enum_match(cd::kClipboardFormatNames, "cf_dib"));
  if (png) out.push_back(cd::enum_match(cd::kClipboardFormatNames, "png"));
  return out;
}

}  // namespace tessmark::clipboard_collection
