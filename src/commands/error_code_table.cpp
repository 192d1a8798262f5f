// The failure codes the front end branches on, grouped by the subsystem that sends them. A
// failure text carries its code as a word of its own ("CODE: detail", or the code alone).
#include "commands/error_code_table.h"

namespace tessmark::commands {

namespace {

constexpr std::string_view kCodes[] = {
    // Screen capture and the frozen screen
    "SCREENSHOT_CAPTURE_SUPERSEDED",
    "SCREEN_CAPTURE_PERMISSION_DENIED",
    "FROZEN_CAPTURE_EXPIRED",
    "FROZEN_CAPTURE_DISPLAY_CHANGED",
    "PRINT_SCREEN_CAPTURE_UNAVAILABLE",
    // Scrolling capture
    "SCROLL_CAPTURE_SELECTOR_PREPARING",
    // Source applications
    "SOURCE_APP_CONFLICT",
    // Archive retention
    "RETENTION_SETTINGS_RESTORE_FAILED",
    "RETENTION_PREVIEW_CHANGED",
    "RETENTION_SETTINGS_SAVE_FAILED",
    // Storage cleanup
    "CLEANUP_FILE_CHANGED",
    "CLEANUP_FILE_IN_USE",
    "CLEANUP_PREVIEW_UNSUPPORTED",
    // AI history cleanup
    "AI_CLEANUP_IMAGE_LIMIT",
    "AI_CLEANUP_CONTENT_CHANGED",
    "AI_CLEANUP_NOT_FOUND",
    // OCR service
    "MODEL_NOT_LOADED",
    // PDF projects
    "PDF_PROJECT_STORAGE_CHANGED",
    "PDF_EXPORT_CANCELLED",
    // Path references pointed at a moved file
    "PATH_RELOCATION_EXPIRED",
    "PATH_RELOCATION_STORAGE_CHANGED",
    "PATH_RELOCATION_RECORD_CHANGED",
    "PATH_RELOCATION_TARGET_CHANGED",
    "PATH_RELOCATION_SOURCE_PRESENT",
    "PATH_RELOCATION_UNSUPPORTED",
    "PATH_RELOCATION_UNSAFE_PATH",
    "PATH_RELOCATION_SOURCE_UNREADABLE",
    // Paste items, path references and their input
    "paste_edit_too_large",
    "path_drop_limit",
    "__PASTE_IMAGE_CUSTOM_LIMIT__",
    "__PASTE_IMAGE_SYSTEM_LIMIT__",
    "__OVER_SIZE__",
    // History export
    "history_export_source_destination",
    // Deleting records with their files
    "ASSET_FILE_IDENTITY_CHANGED",
    // Content browser and groups
    "content_record_unavailable",
    "image_group_not_found",
    "content_organization_changed",
    // Writes over AI changes the user has not reviewed
    "AI_REVIEW_REQUIRED",
};

}  // namespace

std::span<const std::string_view> front_end_error_codes() { return kCodes; }

}  // namespace tessmark::commands
