// Reading a model server's streamed answer: Ollama's JSON lines or llama.cpp's
// server-sent chat chunks, every new piece of text forwarded as it arrives.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "ocr_service/model_server.h"

namespace tessmark::ocr_service {

struct ModelStreamEvent {
  enum class Kind { kSkip, kText, kDone, kFailed } kind = Kind::kSkip;
  std::string text;     // kText: the piece; kFailed: the partial not yet reported
  std::string message;  // kFailed
};

ModelStreamEvent parse_model_stream(ServerKind kind, std::string_view line);

// Receives each new piece of text; must not block.
using PieceSink = std::function<void(const std::string& piece)>;

// The full text, or "cancelled", "OCR_OUTPUT_LIMIT_REACHED", the server's error or a read-error text.
std::expected<std::string, std::string> read_model_answer_stream(HttpStream& stream, ServerKind kind,
                                                                 const std::shared_ptr<OcrCancellationEntry>& cancel,
                                                                 const PieceSink& sink);

}  // namespace tessmark::ocr_service
