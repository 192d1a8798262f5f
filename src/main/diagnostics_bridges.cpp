// The OCR service's diagnostics hooks over the real capture diagnostics and error journal.
#include "main/diagnostics_bridges.h"

#include "app/app_context.h"
#include "capture_diagnostics/app_errors.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "commands/commands.h"
#include "frozen_capture/frozen_capture.h"
#include "history_commands/history_commands.h"
#include "ocr_images/ocr_images.h"
#include "ocr_service/ocr_service.h"
#include "paste_snippets/paste_snippets.h"
#include "pdf_projects/pdf_projects.h"
#include "pinned_record_page/pinned_record_page.h"

namespace tessmark::main {
namespace {

class CaptureSessionBridge final : public ocr_service::CaptureSessionHook {
 public:
  explicit CaptureSessionBridge(std::weak_ptr<capture_diagnostics::CaptureDiagnostics> state)
      : state_(std::move(state)) {}
  bool acquire(const std::string& capture_id) override {
    auto state = state_.lock();
    return state && capture_diagnostics::capture_session_lease_acquire(*state, capture_id);
  }
  void release(const std::string& capture_id) override {
    if (auto state = state_.lock()) capture_diagnostics::capture_session_lease_release(*state, capture_id);
  }

 private:
  std::weak_ptr<capture_diagnostics::CaptureDiagnostics> state_;
};

}  // namespace

void connect_ocr_diagnostics(app::AppContext& context) {
  auto leases = context.try_state<ocr_service::CaptureSessionLeases>();
  auto capture = context.try_state<capture_diagnostics::CaptureDiagnostics>();
  if (leases && capture) leases->hook = std::make_shared<CaptureSessionBridge>(capture);

  auto journal = std::make_shared<ocr_service::AppDiagnosticsHookState>();
  journal->record = [](const std::string& operation, const std::string& error_text, std::uint64_t elapsed_ms) {
    capture_diagnostics::record_app_error(operation, error_text, elapsed_ms);
  };
  context.manage(journal);
}

namespace {
template <std::size_t N>
std::optional<capture_diagnostics::EnumIndex> name_index(const std::array<std::string_view, N>& names,
                                                         std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<capture_diagnostics::EnumIndex>(i);
  return std::nullopt;
}
}  // namespace

void connect_history_diagnostics(app::AppContext& context) {
  auto journal = [](std::string_view operation, std::string_view text, std::uint64_t elapsed_ms) {
    capture_diagnostics::record_app_error(operation, text, elapsed_ms);
  };
  if (auto s = context.try_state<history_commands::HistoryCommandsState>()) s->record_error = journal;
  if (auto s = context.try_state<paste_snippets::PasteSnippetsState>()) s->record_error = journal;
  if (auto s = context.try_state<pdf_projects::PdfProjectsState>()) s->record_error = journal;
  if (auto s = context.try_state<ocr_images::OcrImagesState>()) {
    s->record_error = journal;
    s->record_capture = [&context](const ocr_images::CaptureSaveNote& note) {
      capture_diagnostics::CaptureLogEvent event;
      auto stage = name_index(capture_diagnostics::kStageNames, note.stage);
      if (!stage) return;
      event.stage = *stage;
      event.capture_id = note.capture_id;
      event.outcome = name_index(capture_diagnostics::kOutcomeNames, note.outcome);
      if (note.error_kind) event.error_kind = name_index(capture_diagnostics::kErrorKindNames, *note.error_kind);
      event.elapsed_ms = note.elapsed_ms;
      event.byte_length = note.byte_length;
      event.asset_file_pk = note.asset_file_pk;
      capture_diagnostics::record_capture_event(context, std::move(event));
    };
  }
}

void connect_record_read_diagnostics(app::AppContext& context) {
  auto pages = context.try_state<pinned_record_page::RecordPagesState>();
  if (!pages) return;
  pages->record_error = [](const std::string& operation, const std::string& error_text, std::uint64_t elapsed_ms) {
    capture_diagnostics::record_app_error(operation, error_text, elapsed_ms);
  };
}

void connect_frozen_capture_renderers(app::AppContext& context) {
  auto capture = context.try_state<capture_diagnostics::CaptureDiagnostics>();
  auto frozen = context.try_state<frozen_capture::FrozenCaptureManager>();
  if (!capture || !frozen) return;
  std::weak_ptr<frozen_capture::FrozenCaptureManager> weak = frozen;
  capture->add_renderer_registered_hook([&context, weak](const std::string& renderer) {
    if (auto manager = weak.lock()) frozen_capture::frozen_capture_abandon_foreign(context, *manager, renderer);
  });
}

}  // namespace tessmark::main

namespace tessmark::main {

startup::PanicRecorder journal_panic_recorder() {
  return [](const std::optional<startup::PanicSite>& site, bool ending) {
    std::optional<capture_diagnostics::AppDiagnosticsLocation> where;
    if (site) {
      where.emplace();
      where->source_module =
          capture_diagnostics::app_enum_find(capture_diagnostics::kAppSourceModuleNames, site->source_module);
      where->source_line = site->line;
      where->source_column = site->column;
    }
    capture_diagnostics::app_diagnostics_record_panic(where, ending);
  };
}

}  // namespace tessmark::main
