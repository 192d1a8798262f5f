// Line framing and parsing of streamed model answers.
#include "ocr_service/answer_stream.h"

#include <vector>

#include "ocr_service/cancellation.h"
#include "support/text.h"

namespace tessmark::ocr_service {

namespace {

// Turns a model server's byte stream into the full answer text, forwarding every piece to a sink
// on the way. The reader buffers chunks, cuts them at line feeds and passes each line to
// parse_model_stream, which picks the Ollama or llama.cpp parser and gets back one event: skip,
// text, done or failed. Lines that cannot be understood become skips, so the read ends in an error
// only on a failed event, a transport error or a cancellation. The parsers keep no state between
// lines; the accumulated text belongs to the reader.
struct GenerateChunk {
  std::optional<std::string> response;
  bool done = false;
  std::optional<std::string> done_reason;
  std::optional<Json> error;
};

// Reads the declared members (or the 4-element array form); any wrong type fails.
std::optional<GenerateChunk> read_generate_chunk(const Json& value) {
  GenerateChunk chunk;
  auto take = [&](int index, const Json& v) -> bool {
    switch (index) {
      case 0:
        if (v.is_null()) return true;
        if (!v.is_string()) return false;
        chunk.response = v.get<std::string>();
        return true;
      case 1:
        if (v.is_null()) return true;
        if (!v.is_boolean()) return false;
        chunk.done = v.get<bool>();
        return true;
      case 2:
        if (v.is_null()) return true;
        if (!v.is_string()) return false;
        chunk.done_reason = v.get<std::string>();
        return true;
      default:
        // An error may have any JSON type and is kept as it came; error_message later shows a
        // string as it is and anything else as compact JSON.
        if (!v.is_null()) chunk.error = v;
        return true;
    }
  };
  if (value.is_array()) {
    // The array form needs exactly four elements, in the order of kNames below: ["Hi", false,
    // null, null] reads as response "Hi", not done, and becomes a text event.
    if (value.size() != 4) return std::nullopt;
    for (int i = 0; i < 4; ++i) {
      if (!take(i, value[static_cast<std::size_t>(i)])) return std::nullopt;
    }
    return chunk;
  }
  if (!value.is_object()) return std::nullopt;
  static constexpr const char* kNames[] = {"response", "done", "done_reason", "error"};
  // A missing member keeps its default and unknown members are ignored, but one wrong type
  // discards the whole line: {"response":"a","done":"yes"} yields nothing, not even its "a".
  for (int i = 0; i < 4; ++i) {
    auto it = value.find(kNames[i]);
    if (it != value.end() && !take(i, *it)) return std::nullopt;
  }
  return chunk;
}

std::string error_message(const Json& error) {
  return error.is_string() ? error.get<std::string>() : json_compact(error);
}

// The order of the tests decides what a line with several members means: an error beats the length
// limit, the limit beats text, and text beats a plain done mark.
ModelStreamEvent parse_ollama(std::string_view line) {
  auto value = parse_json_strict(line);
  if (!value) return {};
  auto chunk = read_generate_chunk(*value);
  if (!chunk) return {};
  if (chunk->error) return {ModelStreamEvent::Kind::kFailed, chunk->response.value_or(""), error_message(*chunk->error)};
  // An answer cut off at the length limit counts as a failure, so it is never returned as
  // complete. The last piece travels with the event because the sink has not seen it yet.
  if (chunk->done && chunk->done_reason == "length") {
    return {ModelStreamEvent::Kind::kFailed, chunk->response.value_or(""), "OCR_OUTPUT_LIMIT_REACHED"};
  }
  // A line with both text and a done mark is reported as text; the reader then goes on until the
  // stream itself ends.
  if (chunk->response && !chunk->response->empty()) return {ModelStreamEvent::Kind::kText, *chunk->response, {}};
  if (chunk->done) return {ModelStreamEvent::Kind::kDone, {}, {}};
  return {};
}

ModelStreamEvent parse_llama(std::string_view line) {
  // Other server-sent event fields and comment lines carry no answer text and are skipped.
  if (!line.starts_with("data:")) return {};
  std::string payload = trim_unicode_white_space(line.substr(5));
  // Must come before the JSON parse: [DONE] is not valid JSON and would otherwise be skipped as
  // unreadable.
  if (payload == "[DONE]") return {ModelStreamEvent::Kind::kDone, {}, {}};
  auto value = parse_json_strict(payload);
  if (!value) return {};
  if (value->is_object()) {
    auto error = value->find("error");
    if (error != value->end() && !error->is_null()) return {ModelStreamEvent::Kind::kFailed, {}, error_message(*error)};
  }
  static const Json::json_pointer kFinish("/choices/0/finish_reason");
  static const Json::json_pointer kContent("/choices/0/delta/content");
  auto text_at = [&](const Json::json_pointer& ptr) -> std::optional<std::string> {
    if (!value->contains(ptr)) return std::nullopt;
    const Json& v = value->at(ptr);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  };
  std::optional<std::string> content;
  try {
    // Looked at before the content, so a chunk with finish reason "length" fails even if it has
    // text; that text goes along as the unreported partial. A missing or null reason compares
    // unequal.
    if (text_at(kFinish) == "length") {
      return {ModelStreamEvent::Kind::kFailed, text_at(kContent).value_or(""), "OCR_OUTPUT_LIMIT_REACHED"};
    }
    content = text_at(kContent);
  } catch (const Json::exception&) {
    return {};
  }
  if (content && !content->empty()) return {ModelStreamEvent::Kind::kText, *content, {}};
  return {};
}

}  // namespace

ModelStreamEvent parse_model_stream(ServerKind kind, std::string_view raw) {
  // Trimming also removes the CR of a CRLF ending, and the blank lines between server-sent events
  // become skips.
  std::string line = trim_unicode_white_space(raw);
  if (line.empty()) return {};
  return kind == ServerKind::kOllama ? parse_ollama(line) : parse_llama(line);
}

std::expected<std::string, std::string> read_model_answer_stream(HttpStream& stream, ServerKind kind,
                                                                 const std::shared_ptr<OcrCancellationEntry>& cancel,
                                                                 const PieceSink& sink) {
  std::string pending;
  std::string full;
  // A null entry means the read cannot be cancelled through this check.
  auto is_cancelled = [&] { return cancel && cancel->cancelled(); };
  // Acts on one line's outcome: nullopt to go on, else the final result.
  auto act = [&](const ModelStreamEvent& event, bool at_end) -> std::optional<std::expected<std::string, std::string>> {
    switch (event.kind) {
      case ModelStreamEvent::Kind::kSkip:
        return std::nullopt;
      case ModelStreamEvent::Kind::kText:
        full += event.text;
        sink(event.text);
        return std::nullopt;
      case ModelStreamEvent::Kind::kDone:
        // With no input left there is nothing to stop, so the final cancellation check still gets
        // its turn.
        if (at_end) return std::nullopt;
        return std::expected<std::string, std::string>(full);
      case ModelStreamEvent::Kind::kFailed:
        // The partial reaches the sink but is not added to the full text, since the caller
        // receives only the error.
        if (!event.text.empty()) sink(event.text);
        return std::expected<std::string, std::string>(std::unexpected(event.message));
    }
    return std::nullopt;
  };
  for (;;) {
    auto chunk = stream.next_chunk(cancel);
    if (!chunk) {
      if (chunk.error().kind == HttpError::Kind::kCancelled) return std::unexpected("cancelled");
      return std::unexpected(chunk.error().text);
    }
    if (!*chunk) break;
    if (is_cancelled()) return std::unexpected("cancelled");
    pending += **chunk;
    std::size_t start = 0;
    for (;;) {
      auto lf = pending.find('\n', start);
      if (lf == std::string::npos) break;
      // Checked again for every line, because one chunk may hold many lines and a cancelled
      // request should stop sending pieces.
      if (is_cancelled()) return std::unexpected("cancelled");
      // Converted only once the line is whole: a character whose UTF-8 bytes were split between
      // two chunks is joined again by now.
      std::string line = utf8_lossy(std::string_view(pending).substr(start, lf - start));
      start = lf + 1;
      if (auto result = act(parse_model_stream(kind, line), false)) return *result;
    }
    // Keeps the unfinished line for the next chunk: "ab\ncd" yields the line "ab", start becomes
    // 3, and "cd" stays.
    pending.erase(0, start);
  }
  // The last line may lack its line feed and is still parsed.
  if (!pending.empty()) {
    if (auto result = act(parse_model_stream(kind, utf8_lossy(pending)), true)) {
      if (!*result) return *result;
    }
  }
  if (is_cancelled()) return std::unexpected("cancelled");
  return full;
}

}  // namespace tessmark::ocr_service
