// The tools the assistant has before the automation executor installs its own: the app
// guide, and a read-only listing of recent records that never shows a private one.
#include "ai_assistant/assistant_internal.h"
#include "records/records.h"
#include "storage/storage_sql.h"

namespace tessmark::ai_assistant {

// Answers the assistant's tool calls in process, from the app guide and from stored records. A
// request enters through call, which picks the tool by name and wraps its answer or its error text
// in a JSON-RPC result. The record listing works in two steps: one read transaction picks the ids
// and drops private records, then each id is loaded for a short summary. Storage is looked up per
// call, so the guide still answers when there is none.
Json search_app_guide_descriptor();

namespace {

// The workspace names and limit bounds stated here are checked again in list_records, which does
// not rely on the caller having followed the schema; change both together.
Json list_records_descriptor() {
  return Json{{"name", "list_records"},
              {"description", "List the newest records of one workspace (images, paste or references), optionally matching a search text."},
              {"inputSchema",
               {{"type", "object"},
                {"properties",
                 {{"workspace", {{"type", "string"}, {"enum", {"images", "paste", "references"}}}},
                  {"query", {{"type", "string"}}},
                  {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}}}},
                {"required", {"workspace"}}}},
              {"annotations", {{"readOnlyHint", true}}}};
}

// Text content is filled in both cases: a string goes in as it is, other values as compact JSON. A
// success also carries the value as structuredContent, while a failure sets isError and has no
// structured part.
Json tool_text_result(const Json& structured, bool is_error) {
  const std::string text = structured.is_string() ? structured.get<std::string>() : json_compact(structured);
  Json result{{"content", Json::array({{{"type", "text"}, {"text", text}}})}};
  if (is_error) result["isError"] = true;
  else result["structuredContent"] = structured;
  return result;
}

std::expected<Json, std::string> list_records(storage::StorageState& store, const Json& args) {
  const std::string workspace = args.value("workspace", "");
  std::optional<storage::RecordKind> kind;
  if (workspace == "images") kind = storage::RecordKind::kOcr;
  if (workspace == "paste") kind = storage::RecordKind::kPaste;
  if (workspace == "references") kind = storage::RecordKind::kPathRef;
  if (!kind) return std::unexpected("workspace must be one of images, paste, references");
  std::int64_t limit = 20;
  if (args.contains("limit")) {
    // Both ends are allowed: 1 and 100 pass, while 0, 101, 2.5 and "10" are refused rather than
    // rounded or clamped.
    if (!args["limit"].is_number_integer() || args["limit"].get<std::int64_t>() < 1 || args["limit"].get<std::int64_t>() > 100)
      return std::unexpected("limit must be an integer from 1 to 100");
    limit = args["limit"].get<std::int64_t>();
  }
  records::ContentQuery query;
  query.kind = kind;
  query.search = args.contains("query") && args["query"].is_string() ? args["query"].get<std::string>() : "";
  query.limit = static_cast<std::uint64_t>(limit);
  auto ids = storage::storage_read_transaction(store, [&](storage::Connection& conn) -> storage::StorageResult<std::vector<std::string>> {
    auto page = records::content_unit_page(conn, query, std::nullopt);
    if (!page) return std::unexpected(page.error());
    std::vector<std::string> out;
    for (const auto& unit : page->units)
      for (const auto& member : unit.members) {
        // The cap counts records, not units: with limit 3 and units of two matching members, the
        // second unit gives one id and the rest are skipped.
        if (member.kind != *kind || static_cast<std::int64_t>(out.size()) >= limit) continue;
        auto tags = storage::record_tag_ids(conn, member.kind, member.id);
        // If the tags can't be read the whole listing fails, since the record could be private.
        if (!tags) return std::unexpected(tags.error());
        // Private records are skipped before the push, so they use up no place in the limit. No
        // further page is read to replace them, so the answer can be shorter than asked.
        if (std::find(tags->begin(), tags->end(), "system:private") != tags->end()) continue;
        out.push_back(member.id);
      }
    return out;
  });
  if (!ids) return std::unexpected(ids.error().display());
  Json items = Json::array();
  for (const std::string& id : *ids) {
    std::string summary;
    if (*kind == storage::RecordKind::kOcr) {
      auto row = storage::storage_get_ocr_record(store, id, false);
      // The first test is for a failed read, the second for a row that is gone; either way the
      // item stays listed with an empty summary.
      if (row && *row) summary = (*row)->result;
    } else if (*kind == storage::RecordKind::kPaste) {
      auto row = storage::storage_get_paste_item(store, id);
      if (row && *row) summary = (*row)->text_content.value_or((*row)->filename);
    } else {
      auto row = storage::storage_get_path_reference(store, id);
      if (row && *row) summary = (*row)->original_path;
    }
    if (summary.size() > 240) summary = summary.substr(0, 240);
    items.push_back({{"kind", std::string(storage::record_kind_text(*kind))}, {"recordId", id}, {"summary", summary}});
  }
  return Json{{"workspace", workspace}, {"items", std::move(items)}};
}

class BuiltinTools final : public AssistantTools {
 public:
  explicit BuiltinTools(app::AppContext& app) : app_(app) {}

  Json catalogue() override { return Json::array({search_app_guide_descriptor(), list_records_descriptor()}); }
  // The view plays no part here. The names must agree with catalogue and with the branches in
  // call.
  bool tool_allowed(const AccessView&, const std::string& name) override {
    return name == "search_app_guide" || name == "list_records";
  }
  std::expected<AccessView, std::string> access_view() override { return AccessView{}; }

  std::expected<std::optional<Json>, std::string> call(const Json& request) override {
    const Json params = request.value("params", Json::object());
    const std::string name = params.value("name", "");
    const Json args = params.value("arguments", Json::object());
    std::expected<Json, std::string> answer = std::unexpected("Unknown tool: " + name);
    if (name == "search_app_guide") answer = search_app_guide_result(args);
    if (name == "list_records") {
      auto store = app_.try_state<storage::StorageState>();
      answer = store ? list_records(*store, args) : std::unexpected(std::string("Data directory unavailable"));
    }
    // A tool failure is returned as a normal result marked isError, so the outer expected holds a
    // value. Without an id in the request the reply uses 1.
    return std::optional<Json>(Json{{"jsonrpc", "2.0"},
                                    {"id", request.value("id", Json(1))},
                                    {"result", answer ? tool_text_result(*answer, false) : tool_text_result(Json(answer.error()), true)}});
  }

 private:
  app::AppContext& app_;
};

}  // namespace

std::shared_ptr<AssistantTools> builtin_assistant_tools(app::AppContext& app) { return std::make_shared<BuiltinTools>(app); }

}  // namespace tessmark::ai_assistant
