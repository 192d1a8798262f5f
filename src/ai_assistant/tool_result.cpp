// What a tool step shows the assistant's user: links into the app, a one-line summary, and
// the cleaned task labels the bridge adds to write tools. MCP clients get replies unchanged.
#include "ai_assistant/assistant_internal.h"
#include "storage/conversations.h"
#include "support/text.h"

namespace tessmark::ai_assistant {

namespace {

// Gives nothing when the key is missing or holds another type, so a guide item without a usable
// kind or label is skipped by the caller rather than ending the whole list with an exception.
std::optional<std::string> string_at(const Json& object, const char* key) {
  if (!object.contains(key) || !object[key].is_string()) return std::nullopt;
  return object[key].get<std::string>();
}

// Any shape other than an object with an array under the key counts as 0, so the summary line can
// be built from whatever a successful tool returned.
std::size_t array_count(const Json& structured, const char* key) {
  if (!structured.is_object() || !structured.contains(key) || !structured[key].is_array()) return 0;
  return structured[key].size();
}

}  // namespace

// Used when a tool call succeeds without a response body. The JSON-RPC error shape sends it down
// the ordinary error path in run_assistant_tool_call, so the model reads the message and the trace
// is marked failed.
Json empty_rpc_response() {
  return Json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -32603}, {"message", "Empty RPC response"}}}};
}

// A guide search that worked gives at most three links. A failed call of whatever tool gives one
// link to the access settings, and only when access was denied. Other results give none.
std::vector<StoredNavTarget> tool_result_nav_targets(const std::string& tool_name, const Json& structured, bool failed,
                                                     bool access_denied) {
  std::vector<StoredNavTarget> out;
  if (!failed && tool_name == "search_app_guide") {
    if (!structured.is_object() || !structured.contains("items") || !structured["items"].is_array()) return out;
    const Json& items = structured["items"];
    // Only the first three items are looked at, whether or not each gives a link.
    for (std::size_t i = 0; i < items.size() && i < 3; ++i) {
      const Json& item = items[i];
      if (!item.is_object() || !item.contains("navigationTarget") || !item["navigationTarget"].is_object()) continue;
      const Json& nav = item["navigationTarget"];
      auto kind = string_at(nav, "kind");
      auto label = string_at(nav, "label");
      if (!kind || !label) continue;
      StoredNavTarget t{*kind, string_at(nav, "tab"), string_at(nav, "subtab"), *label};
      if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
    }
  } else if (failed && access_denied) {
    out.push_back(StoredNavTarget{"ai_access", "settings", std::nullopt, "AI 接入（开启对应权限）"});
  }
  return out;
}

// Failure is tested first, so a failed call never shows a count. With three tags, list_tags gives
// "已获取 3 个标签"; a name found in neither table gets the general line at the end.
std::string tool_result_summary(const std::string& tool_name, const Json& structured, bool failed) {
  if (failed) return "未通过或需要补充权限";
  struct Counted {
    std::string_view name, before, key, after;
  };
  static constexpr Counted kCounted[] = {
      {"list_tags", "已获取 ", "tags", " 个标签"},
      {"list_groups", "已获取 ", "groups", " 个分组"},
      {"list_records", "已检索到 ", "records", " 条记录摘要"},
      {"list_devices", "已查看 ", "devices", " 台连接设备"},
      {"search_app_guide", "已检索 ", "items", " 条设置与功能说明"},
  };
  for (const Counted& c : kCounted)
    if (c.name == tool_name)
      return std::string(c.before) + std::to_string(array_count(structured, std::string(c.key).c_str())) + std::string(c.after);
  static constexpr std::pair<std::string_view, std::string_view> kFixed[] = {
      {"get_ai_access", "已核对当前 AI 授权范围"},
      {"read_record_text", "已读取记录文本"},
      {"read_record_note", "已读取记录备注"},
      {"get_record_image_path", "已按需读取图片画面"},
      {"get_settings_diagnosis", "已读取脱敏功能开关状态"},
  };
  for (const auto& [name, text] : kFixed)
    if (name == tool_name) return std::string(text);
  return "已执行操作";
}

// The limit counts code points, not bytes, so a cut cannot split a character. With a limit of 2,
// "a", newline, "b" gives "ab".
std::string sanitize_text_limited(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  for (const char32_t cp : utf8_code_points(text)) {
    if (kept == max_chars) break;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;  // dropped, not counted
    append_utf8(out, cp);
    ++kept;
  }
  return out;
}

}  // namespace tessmark::ai_assistant
