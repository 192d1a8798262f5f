// PDF projects: PDF files opened into the store as projects, their pages rendered and
// cached as files, their page texts saved with versions, verified, searched and replaced.
// Knows the store and the PDF library; nothing of OCR (the front end recognises pages).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/app_context.h"
#include "commands/commands.h"
#include "support/result.h"

namespace tessmark::pdf_projects {

class DrawnPagePixels;

// A page image's pixels as drawn: 8-bit B, G, R, rows packed top to bottom.
struct DrawnPixels {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgr;
};

// The managed state: the hook through which failed jobs reach the error journal, and the
// pixels of the pages drawn lately.
struct PdfProjectsState {
  // operation ("pdf_open", "pdf_save", "pdf_render"), failure text, duration in ms.
  std::function<void(std::string_view, std::string_view, std::uint64_t)> record_error;
  std::shared_ptr<DrawnPagePixels> drawn;
};

// The pixels of the page image file whose whole content is `file_bytes`, when this process
// drew that file lately and nobody took them yet (each is handed out once): reading such a
// file back then needs no decode. Nothing otherwise.
std::optional<DrawnPixels> take_drawn_page_pixels(app::AppContext& context, std::string_view file_bytes);

void manage_pdf_projects(app::AppContext& context);
Result<void> register_pdf_project_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::pdf_projects
