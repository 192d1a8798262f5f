// The privacy worker: this executable started with the worker switch. Verifies and loads
// the model once, says "ready", then answers one request line at a time until its input ends.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "morvanta_guard/morvanta_guard.h"

namespace tessmark::morvanta_guard {
namespace {

// Speaks a line protocol over standard input and output. start_up yields either a Loaded pair or
// one error text; morvanta_guard_worker_main sends that error and ends, or announces itself and
// then alternates read_request_line, infer and write_line, so replies keep the order of the
// requests. Bytes read past a line wait in pending for the next round. Standard output carries the
// protocol, so other text written there would mix into the replies.
bool write_line(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    // write may accept only part of the line, so the loop sends what is left.
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Loaded {
  Tokenizer tokenizer;
  std::unique_ptr<LogitsModel> model;
};

std::expected<Loaded, std::string> start_up(int argc, char** argv) {
  const std::string failed = "privacy_model_load_failed";
  if (argc != 4) return std::unexpected(failed);
  const std::filesystem::path model_path(argv[2]);
  const std::filesystem::path runtime(argv[3]);
  // The folder is needed twice below, for the verification and for tokenizer.json, so a bare file
  // name is refused.
  if (!model_path.has_parent_path() || model_path.filename() != "model_int8.onnx") return std::unexpected(failed);
  const auto folder = model_path.parent_path();
  // Both checks come before load_onnx_model, so neither the model nor the runtime is loaded
  // unverified.
  if (!privacy_model_assets::privacy_model_verify_installation(folder, nullptr)) return std::unexpected(failed);
  if (!privacy_model_assets::privacy_model_runtime_verify(runtime)) return std::unexpected(failed);
  auto model = load_onnx_model(model_path, runtime);
  if (!model) return std::unexpected(failed);
  auto tokenizer = Tokenizer::from_file(folder / "tokenizer.json");
  if (!tokenizer) return std::unexpected(failed);
  if (tokenizer->token_to_id("<s>") != 0u || tokenizer->token_to_id("</s>") != 2u || tokenizer->vocab_size() != 40003)
    return std::unexpected(failed);
  return Loaded{std::move(*tokenizer), std::move(*model)};
}

// One line with its LF; false at end of input, on a read error, an overlong or unterminated line.
bool read_request_line(std::string& pending, std::string& line) {
  for (;;) {
    auto lf = pending.find('\n');
    if (lf != std::string::npos) {
      // The LF counts toward the limit. That is why a pending buffer already at the limit without
      // an LF is refused below: its line could only end up overlong.
      if (lf + 1 > kRequestLineLimit) return false;
      line = pending.substr(0, lf + 1);
      pending.erase(0, lf + 1);
      return true;
    }
    if (pending.size() >= kRequestLineLimit) return false;
    char buf[65536];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool morvanta_guard_worker_main(int argc, char** argv) {
  // False tells the caller that the arguments are not for the worker; once the switch matches, the
  // result is true even after a failed start.
  if (argc < 2 || std::string_view(argv[1]) != kWorkerSwitch) return false;
  auto loaded = start_up(argc, argv);
  if (!loaded) {
    WorkerMessage m;
    m.type = WorkerMessage::Type::kError;
    m.error = loaded.error();
    write_line(worker_message_line(m));
    return true;
  }
  WorkerMessage ready;
  ready.protocol = 1;
  if (!write_line(worker_message_line(ready))) return true;
  std::string pending, line;
  while (read_request_line(pending, line)) {
    auto request = parse_worker_request(line);
    if (!request) break;
    WorkerMessage reply;
    reply.id = request->id;
    // Holds an error beforehand, so an exception from infer still leaves a reply to send under the
    // request's id.
    std::expected<Classification, std::string> result = std::unexpected(std::string("privacy_model_inference_failed"));
    try {
      result = infer(loaded->tokenizer, *loaded->model, request->text);
    } catch (...) {
      // The model stays loaded for the next request.
    }
    if (result) {
      reply.type = WorkerMessage::Type::kResult;
      reply.result = std::move(*result);
    } else {
      reply.type = WorkerMessage::Type::kError;
      reply.error = result.error();
    }
    if (!write_line(worker_message_line(reply))) break;
  }
  return true;
}

}  // namespace tessmark::morvanta_guard
