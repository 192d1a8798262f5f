// PDF projects: PDF files opened into the store as projects, their pages rendered and
// cached as files, their page texts saved with versions, verified, searched and replaced.
// Knows the store and the PDF library; nothing of OCR (the front end recognises pages).
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>

#include "app/app_context.h"
#include "commands/commands.h"
#include "support/result.h"

namespace tessmark::pdf_projects {

// The managed state: only the hook through which failed jobs reach the error journal.
struct PdfProjectsState {
  // operation ("pdf_open", "pdf_save", "pdf_render"), failure text, duration in ms.
  std::function<void(std::string_view, std::string_view, std::uint64_t)> record_error;
};

void manage_pdf_projects(app::AppContext& context);
Result<void> register_pdf_project_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::pdf_projects
