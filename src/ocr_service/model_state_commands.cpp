// Model-server commands that talk HTTP only: the model's state, loading and
// releasing it, and listing what a server offers.
#include <thread>

#include "ocr_service/model_server.h"
#include "ocr_service/ocr_service.h"
#include "support/text.h"

namespace tessmark::ocr_service {

using commands::CommandResult;
using commands::error_text;
using commands::Invocation;

namespace {

// Carries out the commands that query, load, release and list models on a remote server. Each
// command checks the engine name and host through one shared step, which yields the server kind
// and base URL used for every later request. Loading and releasing send one request and then poll
// the listing until the server shows the wanted state, since an accepted request does not mean the
// change is finished. Loading on llama.cpp goes through the release path first. Nothing is
// remembered between calls: the server's own answers are the only state.
struct Common {
  ServerKind kind;
  std::string base;
};

// An unknown engine or a bad host fails here, before any request has been sent.
std::expected<Common, std::string> common_start(const std::string& engine, const std::string& host) {
  auto kind = server_kind_from(engine);
  if (!kind) return std::unexpected("Unsupported remote OCR backend: " + engine);
  auto base = model_server_base_url(host, *kind);
  if (!base) return std::unexpected(base.error());
  return Common{*kind, *base};
}

// Releases a model in three steps: check that it is loaded, ask for the release and require a
// confirmation, then poll until the listing agrees. Each step has its own deadline, and the first
// error ends the work.
std::expected<void, std::string> unload_model_from_server(const OcrHttpClient& client, ServerKind kind,
                                                          const std::string& base, const std::string& model) {
  // Trimming serves only this emptiness test; the name is compared and sent exactly as given.
  if (trim_unicode_white_space(model).empty()) return std::unexpected("No model selected");
  const auto& d = client.deadlines();
  auto listing = fetch_listing(client, base, kind, d.unload_check);
  if (!listing) return std::unexpected(listing.error());
  auto loaded = parse_loaded_model_status(kind, *listing, model);
  if (!loaded) return std::unexpected(loaded.error());
  // A model that is not loaded is already in the wanted state, so this succeeds without a release
  // request. It makes a repeated release harmless.
  if (!*loaded) return {};

  Json body = Json::object();
  body["model"] = model;
  if (kind == ServerKind::kOllama) {
    body["stream"] = false;
    // An Ollama generate request without a prompt and with keep_alive 0 unloads the model, which
    // is why the release uses the generation route.
    body["keep_alive"] = 0;
  }
  const std::string url = base + (kind == ServerKind::kOllama ? "/api/generate" : "/models/unload");
  auto response = client.send({HttpMethod::kPost, url, json_compact(body), d.unload_request});
  if (!response) return std::unexpected(response.error().text);
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(std::string(server_label(kind)) + " HTTP " + status_with_reason(response->status));
  }
  auto answer = json_parse(response->body);
  if (!answer) return std::unexpected(std::string(kDecodeBodyError));
  // A 2xx status alone is not enough. llama.cpp must answer "success": true, and Ollama "done":
  // true with no "error" key; a missing or non-boolean field leaves the release unconfirmed.
  bool confirmed = false;
  if (answer->is_object()) {
    if (kind == ServerKind::kLlamaCpp) {
      auto it = answer->find("success");
      confirmed = it != answer->end() && it->is_boolean() && it->get<bool>();
    } else {
      auto it = answer->find("done");
      confirmed = it != answer->end() && it->is_boolean() && it->get<bool>() && !answer->contains("error");
    }
  }
  if (!confirmed) return std::unexpected("The server did not confirm model release");

  // Twenty queries with a pause between them make 19 pauses, or 4.75 s at the default 250 ms, plus
  // the time of the queries themselves. A failed query ends the wait at once and is not retried.
  for (int attempt = 1; attempt <= 20; ++attempt) {
    auto again = fetch_listing(client, base, kind, d.unload_confirm);
    if (!again) return std::unexpected(again.error());
    auto still = parse_loaded_model_status(kind, *again, model);
    if (!still) return std::unexpected(still.error());
    if (!*still) return {};
    if (attempt < 20) std::this_thread::sleep_for(d.poll_pause);
  }
  return std::unexpected("MODEL_STILL_LOADED");
}

CommandResult get_ocr_model_state(Invocation& inv) {
  TRY_ARG(engine, inv.arg<std::string>("engine"));
  TRY_ARG(host, inv.arg<std::string>("host"));
  TRY_ARG(model, inv.arg<std::string>("model"));
  TRY_ARG(client, inv.state<OcrHttpClient>("client"));
  auto common = common_start(engine, host);
  if (!common) return error_text(common.error());
  auto state = ocr_model_state_query(*client, common->base, model, common->kind);
  if (!state) return error_text(state.error());
  return state->to_json();
}

// Brings a model to "loaded" and returns null, blocking the calling thread while it polls. It
// sends a load request only when the model is neither loaded nor already loading.
CommandResult load_ocr_model(Invocation& inv) {
  TRY_ARG(engine, inv.arg<std::string>("engine"));
  TRY_ARG(host, inv.arg<std::string>("host"));
  TRY_ARG(model, inv.arg<std::string>("model"));
  TRY_ARG(num_ctx, inv.optional_arg<std::uint32_t>("numCtx"));
  TRY_ARG(client, inv.state<OcrHttpClient>("client"));
  auto common = common_start(engine, host);
  if (!common) return error_text(common.error());
  const auto kind = common->kind;
  const std::string label = server_label(kind);
  const auto& d = client->deadlines();
  auto state = ocr_model_state_query(*client, common->base, model, kind);
  if (!state) return error_text(state.error());
  // An already loaded model is left as it is, so a different numCtx has no effect until the model
  // has been released.
  if (state->state == "loaded") return Json();
  if (!state->can_manage) return error_text("LLAMA_ROUTER_REQUIRED");
  // When a load is already under way, a second request is skipped and the code joins the polling
  // below.
  if (state->state != "loading") {
    Json body = Json::object();
    body["model"] = model;
    std::string url;
    if (kind == ServerKind::kOllama) {
      body["stream"] = false;
      body["keep_alive"] = -1;
      // Absent and 0 both mean that the server chooses the context size. The value is sent to
      // Ollama only; the llama.cpp load request carries just the model name.
      if (num_ctx.value_or(0) != 0) body["options"] = Json{{"num_ctx", *num_ctx}};
      url = common->base + "/api/generate";
    } else {
      // The state query calls a sleeping llama.cpp model "unloaded", while the release helper
      // counts it as loaded. Such a model is therefore really unloaded before it is loaded afresh;
      // for an unloaded or failed one the helper returns without a release request.
      if (auto unloaded = unload_model_from_server(*client, kind, common->base, model); !unloaded) {
        return error_text(unloaded.error());
      }
      url = common->base + "/models/load";
    }
    auto response = client->send({HttpMethod::kPost, url, json_compact(body), d.load_request});
    if (!response) return error_text(response.error().text);
    // The body is parsed before the status is judged so that the server's own error can be quoted.
    // An error page that is not JSON therefore gives the decode error and not the HTTP status.
    auto answer = json_parse(response->body);
    if (!answer) return error_text(kDecodeBodyError);
    // An "error" key makes the load fail even under a 2xx status. With a bad status and no such
    // key, the message ends in "null".
    const bool has_error = answer->is_object() && answer->contains("error");
    if (response->status < 200 || response->status > 299 || has_error) {
      Json error = has_error ? (*answer)["error"] : Json(nullptr);
      return error_text(label + " HTTP " + status_with_reason(response->status) + ": " + json_compact(error));
    }
  }
  // A pause follows each query that still says "loading", so the limit is 240 times 250 ms, or 60
  // s by default, plus the time of the queries.
  for (int query = 1; query <= 240; ++query) {
    auto now = ocr_model_state_query(*client, common->base, model, kind);
    if (!now) return error_text(now.error());
    if (now->state == "loaded") return Json();
    // Once the load has been requested, falling back to "unloaded" means that it failed, so
    // waiting longer would not help.
    if (now->state != "loading") return error_text("Model failed to load; check the service log");
    std::this_thread::sleep_for(d.poll_pause);
  }
  return error_text("Model load timed out; check the service log");
}

CommandResult release_ocr_model(Invocation& inv) {
  TRY_ARG(engine, inv.arg<std::string>("engine"));
  TRY_ARG(host, inv.arg<std::string>("host"));
  TRY_ARG(model, inv.arg<std::string>("model"));
  TRY_ARG(client, inv.state<OcrHttpClient>("client"));
  auto common = common_start(engine, host);
  if (!common) return error_text(common.error());
  auto done = unload_model_from_server(*client, common->kind, common->base, model);
  if (!done) return error_text(done.error());
  return Json();
}

// The text of `key` in `obj` when it is a text, else null.
Json text_or_null(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return *it;
}

// Lists a server's models as name, family and model path, with null for whatever the server does
// not tell. Unlike the state query, it asks Ollama for its installed models and not just the
// running ones.
CommandResult check_model_server(Invocation& inv) {
  TRY_ARG(engine, inv.arg<std::string>("engine"));
  TRY_ARG(host, inv.arg<std::string>("host"));
  TRY_ARG(client, inv.state<OcrHttpClient>("client"));
  auto common = common_start(engine, host);
  if (!common) return error_text(common.error());
  const auto kind = common->kind;
  const std::string label = server_label(kind);
  const auto& d = client->deadlines();
  const std::string url = common->base + (kind == ServerKind::kOllama ? "/api/tags" : "/v1/models");
  auto response = client->send({HttpMethod::kGet, url, std::nullopt, d.listing});
  if (!response) {
    // Only a failure of the send kind is worded as a connection problem; other client errors keep
    // their own text.
    if (response.error().kind == HttpError::Kind::kSend) {
      return error_text("Failed to connect to " + label + ": " + response.error().text);
    }
    return error_text(response.error().text);
  }
  if (response->status < 200 || response->status > 299) {
    return error_text(label + " HTTP " + status_with_reason(response->status));
  }
  auto listing = parse_json_strict(response->body);
  if (!listing || !listing->is_object()) return error_text(kDecodeBodyError);
  const char* list_key = kind == ServerKind::kOllama ? "models" : "data";
  const char* name_key = kind == ServerKind::kOllama ? "name" : "id";
  Json models = Json::array();
  // A missing or null list counts as a server without models and gives an empty array; any other
  // non-array value is a decode error.
  if (auto it = listing->find(list_key); it != listing->end() && !it->is_null()) {
    if (!it->is_array()) return error_text(kDecodeBodyError);
    models = *it;
  }
  // One malformed entry rejects the whole listing. The loop that builds the output depends on
  // this, as it reads the name without testing it again.
  for (const auto& m : models) {
    if (!m.is_object() || !m.contains(name_key) || !m[name_key].is_string()) return error_text(kDecodeBodyError);
  }
  std::optional<Json> props;
  // The properties describe a single model, so they are requested only when the listing has
  // exactly one. They are optional: a failed request or unreadable body merely leaves model_path
  // null.
  if (kind == ServerKind::kLlamaCpp && models.size() == 1) {
    auto p = client->send({HttpMethod::kGet, common->base + "/props", std::nullopt, d.props});
    if (p && p->status >= 200 && p->status <= 299) {
      if (auto parsed = json_parse(p->body)) props = std::move(*parsed);
    }
  }
  Json out = Json::array();
  for (const auto& m : models) {
    Json entry = Json::object();
    entry["name"] = m[name_key];
    Json family = nullptr;
    Json model_path = nullptr;
    if (kind == ServerKind::kOllama) {
      if (auto details = m.find("details"); details != m.end() && details->is_object()) {
        family = text_or_null(*details, "family");
      }
    } else {
      if (auto meta = m.find("meta"); meta != m.end() && meta->is_object()) {
        // The presence of the longer key decides, not its type: if it is there but is not text,
        // the family is null and the shorter key is not tried.
        family = meta->contains("general.architecture") ? text_or_null(*meta, "general.architecture")
                                                         : text_or_null(*meta, "architecture");
      }
      if (props && props->is_object()) {
        auto alias = props->find("model_alias");
        // The path is withheld only when the alias is text and differs from the listed name; a
        // missing alias is taken as a match.
        const bool other_alias = alias != props->end() && alias->is_string() && *alias != m[name_key];
        if (!other_alias) model_path = text_or_null(*props, "model_path");
      }
    }
    entry["family"] = std::move(family);
    entry["model_path"] = std::move(model_path);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

// Registration stops at the first failure and returns it, so the later commands are then not
// registered.
Result<void> register_model_state_commands(commands::Dispatcher& dispatcher) {
  using commands::register_command;
  if (auto r = register_command(dispatcher, "get_ocr_model_state", get_ocr_model_state); !r) return r;
  if (auto r = register_command(dispatcher, "load_ocr_model", load_ocr_model); !r) return r;
  if (auto r = register_command(dispatcher, "release_ocr_model", release_ocr_model); !r) return r;
  return register_command(dispatcher, "check_model_server", check_model_server);
}

}  // namespace tessmark::ocr_service
