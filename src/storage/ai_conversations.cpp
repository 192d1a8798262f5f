// The one home of the assistant's tables: conversations and their messages. Every write is
// one BEGIN IMMEDIATE transaction with the thread's AI write context; reads are one snapshot.
#include <chrono>

#include "storage/conversations.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::storage {

namespace {

std::int64_t now_ms_at_least_1() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 1 ? 1 : ms;
}

}  // namespace

// ---- JSON forms ----

Json to_json(const StoredToolCall& call) {
  return Json{{"callId", call.call_id}, {"fnName", call.fn_name}, {"fnArguments", call.arguments}};
}

Json to_json(const StoredNavTarget& target) {
  Json out{{"kind", target.kind}};
  if (target.tab) out["tab"] = *target.tab;
  if (target.subtab) out["subtab"] = *target.subtab;
  out["label"] = target.label;
  return out;
}

Json to_json(const StoredToolTrace& trace) {
  Json out{{"callId", trace.call_id}, {"toolName", trace.tool_name}, {"status", trace.status}};
  if (trace.summary) out["summary"] = *trace.summary;
  if (trace.operation_id) out["operationId"] = *trace.operation_id;
  return out;
}

namespace {

std::optional<std::string> opt_string(const Json& o, const char* key, bool& ok) {
  if (!o.contains(key) || o[key].is_null()) return std::nullopt;
  if (!o[key].is_string()) ok = false;
  return ok ? std::optional<std::string>(o[key].get<std::string>()) : std::nullopt;
}

bool string_member(const Json& o, const char* key, std::string& out) {
  if (!o.contains(key) || !o[key].is_string()) return false;
  out = o[key].get<std::string>();
  return true;
}

template <class T>
Json array_json(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

Json strings_json(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

}  // namespace

std::optional<std::vector<StoredToolCall>> tool_calls_from_json(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<StoredToolCall> out;
  for (const Json& item : value) {
    StoredToolCall call;
    if (!item.is_object() || !string_member(item, "callId", call.call_id) || !string_member(item, "fnName", call.fn_name) ||
        !item.contains("fnArguments"))
      return std::nullopt;
    call.arguments = item["fnArguments"];
    out.push_back(std::move(call));
  }
  return out;
}

std::optional<std::vector<StoredNavTarget>> nav_targets_from_json(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<StoredNavTarget> out;
  for (const Json& item : value) {
    StoredNavTarget t;
    bool ok = item.is_object() && string_member(item, "kind", t.kind) && string_member(item, "label", t.label);
    if (ok) t.tab = opt_string(item, "tab", ok);
    if (ok) t.subtab = opt_string(item, "subtab", ok);
    if (!ok) return std::nullopt;
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::vector<StoredToolTrace>> tool_traces_from_json(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<StoredToolTrace> out;
  for (const Json& item : value) {
    StoredToolTrace t;
    bool ok = item.is_object() && string_member(item, "callId", t.call_id) && string_member(item, "toolName", t.tool_name) &&
              string_member(item, "status", t.status);
    if (ok) t.summary = opt_string(item, "summary", ok);
    if (ok) t.operation_id = opt_string(item, "operationId", ok);
    if (!ok) return std::nullopt;
    out.push_back(std::move(t));
  }
  return out;
}

Json to_json(const AiMessageRow& row) {
  const auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  return Json{{"id", row.id},
              {"ordinal", row.ordinal},
              {"role", row.role},
              {"content", row.content},
              {"reasoningContent", opt(row.reasoning)},
              {"toolCalls", array_json(row.tool_calls)},
              {"toolCallId", opt(row.tool_call_id)},
              {"toolName", opt(row.tool_name)},
              {"operationIds", strings_json(row.operation_ids)},
              {"navTargets", array_json(row.nav_targets)},
              {"toolTraces", array_json(row.tool_traces)},
              {"status", row.status},
              {"errorMessage", opt(row.error_message)},
              {"usage", row.usage ? *row.usage : Json()},
              {"model", opt(row.model)},
              {"createdAtMs", row.created_at_ms},
              {"updatedAtMs", row.updated_at_ms}};
}

// ---- normalisation of the stored values ----

namespace {

std::string normalize_title(std::string_view text) {
  const std::string trimmed = trim_unicode_white_space(text);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < trimmed.size() && chars < 120;) {
    const auto c = static_cast<unsigned char>(trimmed[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    len = std::min(len, trimmed.size() - i);
    const bool c0 = c < 0x20 || c == 0x7F;
    const bool c1 = c == 0xC2 && len == 2 && static_cast<unsigned char>(trimmed[i + 1]) <= 0x9F;
    if (!c0 && !c1) {
      out.append(trimmed, i, len);
      ++chars;
    }
    i += len;
  }
  return out;
}

std::string normalize_effort(std::string_view text) {
  const std::string e = ascii_lower(trim_unicode_white_space(text));
  return e == "low" || e == "medium" || e == "max" ? e : "high";
}

// The title a first prompt gives its conversation: its first non-blank line.
std::string derive_title(std::string_view prompt) {
  std::size_t start = 0;
  while (start <= prompt.size()) {
    const std::size_t end = std::min(prompt.find('\n', start), prompt.size());
    const std::string line = trim_unicode_white_space(prompt.substr(start, end - start));
    if (!line.empty()) return normalize_title(line);
    start = end + 1;
  }
  return "";
}

std::string display(const StorageError& e) { return e.display(); }

constexpr const char* kArchivedTest =
    "COALESCE(json_type(extra_json, '$.archivedAtMs') = 'integer' AND json_extract(extra_json, '$.archivedAtMs') > 0, 0)";

StorageResult<Json> load_conversation_row(Connection& conn, std::int64_t pk) {
  auto row = conn.query_row(
      "SELECT c.id, c.title, c.provider, c.model, c.thinking_enabled, c.reasoning_effort, c.guide_only, c.pinned_at_ms, "
      "CASE WHEN json_type(c.extra_json, '$.archivedAtMs') = 'integer' AND json_extract(c.extra_json, '$.archivedAtMs') > 0 "
      "THEN json_extract(c.extra_json, '$.archivedAtMs') END, c.created_at_ms, c.updated_at_ms, "
      "(SELECT COUNT(*) FROM ai_assistant_messages m WHERE m.conversation_pk = c.conversation_pk AND m.role IN ('user','assistant')), "
      "COALESCE((SELECT substr(m.content, 1, 120) FROM ai_assistant_messages m WHERE m.conversation_pk = c.conversation_pk "
      "AND m.role IN ('user','assistant') AND length(trim(m.content)) > 0 ORDER BY m.ordinal DESC, m.message_pk DESC LIMIT 1), '') "
      "FROM ai_assistant_conversations c WHERE c.conversation_pk = ?1",
      [](const Row& r) -> StorageResult<Json> {
        auto id = r.get_text(0), title = r.get_text(1), provider = r.get_text(2), model = r.get_text(3);
        auto thinking = r.get_bool(4);
        auto effort = r.get_text(5);
        auto guide = r.get_bool(6);
        auto pinned = r.get_opt_i64(7), archived = r.get_opt_i64(8);
        auto created = r.get_i64(9), updated = r.get_i64(10), count = r.get_i64(11);
        auto preview = r.get_text(12);
        if (!id || !title || !provider || !model || !thinking || !effort || !guide || !pinned || !archived || !created ||
            !updated || !count || !preview)
          return std::unexpected(StorageError::sqlite("conversation row has a column of the wrong type"));
        return Json{{"id", *id},
                    {"title", *title},
                    {"provider", *provider},
                    {"model", *model},
                    {"thinkingEnabled", *thinking},
                    {"reasoningEffort", *effort},
                    {"guideOnly", *guide},
                    {"pinnedAtMs", *pinned ? Json(**pinned) : Json()},
                    {"archivedAtMs", *archived ? Json(**archived) : Json()},
                    {"createdAtMs", *created},
                    {"updatedAtMs", *updated},
                    {"messageCount", *count},
                    {"lastPreview", *preview}};
      },
      pk);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StorageError::sqlite("Query returned no rows"));
  return std::move(**row);
}

StorageResult<std::int64_t> conversation_pk(Connection& conn, const std::string& id) {
  auto pk = conn.query_row("SELECT conversation_pk FROM ai_assistant_conversations WHERE id = ?1",
                           [](const Row& r) { return r.get_i64(0); }, id);
  if (!pk) return std::unexpected(pk.error());
  if (!*pk) return std::unexpected(StorageError::invalid_data("AI_CONVERSATION_NOT_FOUND"));
  return **pk;
}

std::optional<Json> parse_column(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return json_parse(*text);
}

StorageResult<std::vector<AiMessageRow>> load_messages(Connection& conn, std::int64_t pk) {
  return conn.query_all(
      "SELECT id, ordinal, role, content, reasoning_content, tool_calls_json, tool_call_id, tool_name, operation_ids_json, "
      "nav_targets_json, tool_traces_json, status, error_message, usage_json, model, created_at_ms, updated_at_ms "
      "FROM ai_assistant_messages WHERE conversation_pk = ?1 ORDER BY ordinal ASC, message_pk ASC",
      [](const Row& r) -> StorageResult<AiMessageRow> {
        AiMessageRow m;
        auto id = r.get_text(0);
        auto ordinal = r.get_i64(1);
        auto role = r.get_text(2), content = r.get_text(3);
        auto reasoning = r.get_opt_text(4), calls = r.get_opt_text(5), call_id = r.get_opt_text(6), name = r.get_opt_text(7);
        auto ops = r.get_opt_text(8), navs = r.get_opt_text(9), traces = r.get_opt_text(10);
        auto status = r.get_text(11);
        auto error = r.get_opt_text(12), usage = r.get_opt_text(13), model = r.get_opt_text(14);
        auto created = r.get_i64(15), updated = r.get_i64(16);
        if (!id || !ordinal || !role || !content || !reasoning || !calls || !call_id || !name || !ops || !navs || !traces ||
            !status || !error || !usage || !model || !created || !updated)
          return std::unexpected(StorageError::sqlite("message row has a column of the wrong type"));
        m.id = *id;
        m.ordinal = *ordinal;
        m.role = *role;
        m.content = *content;
        m.reasoning = *reasoning;
        if (auto v = parse_column(*calls)) m.tool_calls = tool_calls_from_json(*v).value_or(std::vector<StoredToolCall>{});
        m.tool_call_id = *call_id;
        m.tool_name = *name;
        if (auto v = parse_column(*ops); v && v->is_array()) {
          for (const Json& s : *v) {
            if (!s.is_string()) {
              m.operation_ids.clear();
              break;
            }
            m.operation_ids.push_back(s.get<std::string>());
          }
        }
        if (auto v = parse_column(*navs)) m.nav_targets = nav_targets_from_json(*v).value_or(std::vector<StoredNavTarget>{});
        if (auto v = parse_column(*traces)) m.tool_traces = tool_traces_from_json(*v).value_or(std::vector<StoredToolTrace>{});
        m.status = *status;
        m.error_message = *error;
        m.usage = parse_column(*usage);
        m.model = *model;
        m.created_at_ms = *created;
        m.updated_at_ms = *updated;
        return m;
      },
      pk);
}

StorageResult<std::string> append_ai_message(Connection& conn, const std::string& conversation_id, const NewAiMessage& m) {
  auto pk = conversation_pk(conn, conversation_id);
  if (!pk) return std::unexpected(pk.error());
  auto id = conn.query_row("SELECT 'msg_' || lower(hex(randomblob(12)))", [](const Row& r) { return r.get_text(0); });
  if (!id) return std::unexpected(id.error());
  const std::int64_t now = now_ms_at_least_1();
  const std::optional<std::string> calls =
      m.tool_calls.empty() ? std::nullopt : std::optional<std::string>(json_compact(array_json(m.tool_calls)));
  const std::optional<std::string> usage = m.usage ? std::optional<std::string>(json_compact(*m.usage)) : std::nullopt;
  auto inserted = conn.execute(
      "INSERT INTO ai_assistant_messages(id, conversation_pk, ordinal, role, content, reasoning_content, tool_calls_json, "
      "tool_call_id, tool_name, operation_ids_json, nav_targets_json, tool_traces_json, status, error_message, usage_json, "
      "model, created_at_ms, updated_at_ms) VALUES (?1, ?2, (SELECT COALESCE(MAX(ordinal) + 1, 0) FROM ai_assistant_messages "
      "WHERE conversation_pk = ?2), ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?16)",
      **id, *pk, m.role, m.content, m.reasoning, calls, m.tool_call_id, m.tool_name, json_compact(strings_json(m.operation_ids)),
      json_compact(array_json(m.nav_targets)), json_compact(array_json(m.tool_traces)), m.status, m.error_message, usage,
      m.model, now);
  if (!inserted) return std::unexpected(inserted.error());
  auto touched = m.role == "user"
                     ? conn.execute("UPDATE ai_assistant_conversations SET updated_at_ms = ?2, title = CASE WHEN "
                                    "length(trim(title)) = 0 THEN ?3 ELSE title END WHERE conversation_pk = ?1",
                                    *pk, now, derive_title(m.content))
                     : conn.execute("UPDATE ai_assistant_conversations SET updated_at_ms = ?2 WHERE conversation_pk = ?1", *pk, now);
  if (!touched) return std::unexpected(touched.error());
  return std::move(**id);
}

StorageResult<void> update_ai_message(Connection& conn, const std::string& id, const std::string& content,
                                      const std::optional<std::string>& reasoning, const std::vector<StoredToolCall>& calls,
                                      const std::vector<std::string>& ops, const std::vector<StoredNavTarget>& navs,
                                      const std::vector<StoredToolTrace>& traces, const std::string& status,
                                      const std::optional<std::string>& error, const std::optional<Json>& usage) {
  const std::int64_t now = now_ms_at_least_1();
  const std::optional<std::string> calls_text =
      calls.empty() ? std::nullopt : std::optional<std::string>(json_compact(array_json(calls)));
  const std::optional<std::string> usage_text = usage ? std::optional<std::string>(json_compact(*usage)) : std::nullopt;
  auto r = conn.execute(
      "UPDATE ai_assistant_messages SET content = ?2, reasoning_content = ?3, tool_calls_json = ?4, operation_ids_json = ?5, "
      "nav_targets_json = ?6, tool_traces_json = ?7, status = ?8, error_message = ?9, usage_json = ?10, updated_at_ms = ?11 "
      "WHERE id = ?1",
      id, content, reasoning, calls_text, json_compact(strings_json(ops)), json_compact(array_json(navs)),
      json_compact(array_json(traces)), status, error, usage_text, now);
  if (!r) return std::unexpected(r.error());
  auto c = conn.execute(
      "UPDATE ai_assistant_conversations SET updated_at_ms = ?2 WHERE conversation_pk = "
      "(SELECT conversation_pk FROM ai_assistant_messages WHERE id = ?1)",
      id, now);
  if (!c) return std::unexpected(c.error());
  return {};
}

template <class F>
auto write(storage::StorageState& store, F&& body) {
  return storage::storage_write_transaction(store, std::forward<F>(body));
}

template <class F>
auto read(storage::StorageState& store, F&& body) {
  return storage::storage_read_transaction(store, std::forward<F>(body));
}

template <class T>
std::expected<T, std::string> shown(StorageResult<T> r) {
  if (!r) return std::unexpected(display(r.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

}  // namespace

StoreResult insert_ai_conversation(storage::StorageState& store, const CreateConversation& in) {
  return shown(write(store, [&](Connection& conn) -> StorageResult<Json> {
    auto id = conn.query_row("SELECT 'conv_' || lower(hex(randomblob(12)))", [](const Row& r) { return r.get_text(0); });
    if (!id) return std::unexpected(id.error());
    const std::int64_t now = now_ms_at_least_1();
    std::string model = trim_unicode_white_space(in.model);
    if (model.empty()) model = "deepseek-flash";
    auto r = conn.execute(
        "INSERT INTO ai_assistant_conversations(id, title, provider, model, thinking_enabled, reasoning_effort, guide_only, "
        "created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
        **id, normalize_title(in.title.value_or("")), in.provider, model, in.thinking_enabled,
        normalize_effort(in.reasoning_effort), in.guide_only.value_or(false), now);
    if (!r) return std::unexpected(r.error());
    return load_conversation_row(conn, sqlite3_last_insert_rowid(conn.handle()));
  }));
}

StoreResult update_ai_conversation(storage::StorageState& store, const std::string& id, const ConversationPatch& p) {
  return shown(write(store, [&](Connection& conn) -> StorageResult<Json> {
    auto pk = conversation_pk(conn, id);
    if (!pk) return std::unexpected(pk.error());
    const auto set = [&](const char* sql, const auto& value) -> StorageResult<void> {
      auto r = conn.execute(sql, *pk, value);
      if (!r) return std::unexpected(r.error());
      return {};
    };
    StorageResult<void> r;
    if (p.title) r = set("UPDATE ai_assistant_conversations SET title = ?2 WHERE conversation_pk = ?1", normalize_title(*p.title));
    if (r && p.model) {
      const std::string model = trim_unicode_white_space(*p.model);
      if (!model.empty() && model.size() <= 128)
        r = set("UPDATE ai_assistant_conversations SET model = ?2 WHERE conversation_pk = ?1", model);
    }
    if (r && p.thinking_enabled)
      r = set("UPDATE ai_assistant_conversations SET thinking_enabled = ?2 WHERE conversation_pk = ?1", *p.thinking_enabled);
    if (r && p.reasoning_effort)
      r = set("UPDATE ai_assistant_conversations SET reasoning_effort = ?2 WHERE conversation_pk = ?1",
              normalize_effort(*p.reasoning_effort));
    if (r && p.guide_only) r = set("UPDATE ai_assistant_conversations SET guide_only = ?2 WHERE conversation_pk = ?1", *p.guide_only);
    if (r && p.pinned)
      r = set("UPDATE ai_assistant_conversations SET pinned_at_ms = ?2 WHERE conversation_pk = ?1",
              *p.pinned ? std::optional<std::int64_t>(now_ms_at_least_1()) : std::nullopt);
    if (r && p.archived) {
      auto a = *p.archived
                   ? conn.execute("UPDATE ai_assistant_conversations SET extra_json = json_set(extra_json, '$.archivedAtMs', "
                                  "CASE WHEN json_type(extra_json, '$.archivedAtMs') = 'integer' AND "
                                  "json_extract(extra_json, '$.archivedAtMs') > 0 THEN json_extract(extra_json, '$.archivedAtMs') "
                                  "ELSE ?2 END) WHERE conversation_pk = ?1",
                                  *pk, now_ms_at_least_1())
                   : conn.execute("UPDATE ai_assistant_conversations SET extra_json = json_remove(extra_json, '$.archivedAtMs') "
                                  "WHERE conversation_pk = ?1",
                                  *pk);
      if (!a) r = std::unexpected(a.error());
    }
    if (!r) return std::unexpected(r.error());
    return load_conversation_row(conn, *pk);
  }));
}

std::expected<Conversation, std::string> load_ai_conversation(storage::StorageState& store, const std::string& id) {
  return shown(read(store, [&](Connection& conn) -> StorageResult<Conversation> {
    auto pk = conversation_pk(conn, id);
    if (!pk) return std::unexpected(pk.error());
    auto row = load_conversation_row(conn, *pk);
    if (!row) return std::unexpected(row.error());
    auto messages = load_messages(conn, *pk);
    if (!messages) return std::unexpected(messages.error());
    return Conversation{std::move(*row), std::move(*messages)};
  }));
}

StoreResult list_ai_conversations(storage::StorageState& store, std::int64_t limit, std::int64_t offset, bool archived) {
  return shown(read(store, [&](Connection& conn) -> StorageResult<Json> {
    auto counts = conn.query_row(
        std::string("SELECT COUNT(*), COALESCE(SUM(") + kArchivedTest + "), 0) FROM ai_assistant_conversations",
        [](const Row& r) -> StorageResult<std::pair<std::int64_t, std::int64_t>> {
          auto all = r.get_i64(0), arch = r.get_i64(1);
          if (!all || !arch) return std::unexpected(all ? arch.error() : all.error());
          return std::pair(*all, *arch);
        });
    if (!counts) return std::unexpected(counts.error());
    const auto [all, arch] = counts->value_or(std::pair<std::int64_t, std::int64_t>(0, 0));
    auto keys = conn.query_all(std::string("\nSELECT conversation_pk\nFROM ai_assistant_conversations\nWHERE ") + kArchivedTest +
                                   " = ?3\nORDER BY\n    CASE WHEN pinned_at_ms IS NOT NULL THEN 0 ELSE 1 END ASC,\n"
                                   "    pinned_at_ms DESC,\n    updated_at_ms DESC,\n    conversation_pk DESC\nLIMIT ?1 OFFSET ?2\n",
                               [](const Row& r) { return r.get_i64(0); }, limit, offset, archived ? 1 : 0);
    if (!keys) return std::unexpected(keys.error());
    Json items = Json::array();
    for (std::int64_t pk : *keys) {
      auto row = load_conversation_row(conn, pk);
      if (!row) return std::unexpected(row.error());
      items.push_back(std::move(*row));
    }
    return Json{{"items", std::move(items)}, {"total", archived ? arch : all - arch}, {"activeTotal", all - arch},
                {"archivedTotal", arch}};
  }));
}

StoreResult ai_conversation_stats(storage::StorageState& store) {
  return shown(read(store, [&](Connection& conn) -> StorageResult<Json> {
    auto count = [&](const char* sql) -> StorageResult<std::int64_t> {
      auto v = conn.query_row(sql, [](const Row& r) { return r.get_i64(0); });
      if (!v) return std::unexpected(v.error());
      return v->value_or(0);
    };
    auto conversations = count("SELECT COUNT(*) FROM ai_assistant_conversations");
    if (!conversations) return std::unexpected(conversations.error());
    auto messages = count("SELECT COUNT(*) FROM ai_assistant_messages WHERE role IN ('user', 'assistant')");
    if (!messages) return std::unexpected(messages.error());
    return Json{{"conversationCount", *conversations}, {"messageCount", *messages}};
  }));
}

StoreResult delete_ai_conversation(storage::StorageState& store, const std::string& id) {
  return shown(write(store, [&](Connection& conn) -> StorageResult<Json> {
    auto n = conn.execute("DELETE FROM ai_assistant_conversations WHERE id = ?1", id);
    if (!n) return std::unexpected(n.error());
    return Json(*n != 0);
  }));
}

StoreResult clear_ai_conversations(storage::StorageState& store) {
  return shown(write(store, [&](Connection& conn) -> StorageResult<Json> {
    auto n = conn.execute("DELETE FROM ai_assistant_conversations");
    if (!n) return std::unexpected(n.error());
    return Json(*n);
  }));
}

std::expected<std::string, std::string> store_ai_message(storage::StorageState& store, const std::string& conversation_id,
                                                         const NewAiMessage& message) {
  return shown(write(store, [&](Connection& conn) { return append_ai_message(conn, conversation_id, message); }));
}

std::expected<void, std::string> finish_ai_message(storage::StorageState& store, const std::string& message_id,
                                                   const std::string& content, const std::optional<std::string>& reasoning,
                                                   const std::string& status, const std::optional<std::string>& error,
                                                   const std::optional<Json>& usage) {
  return shown(write(store, [&](Connection& conn) {
    return update_ai_message(conn, message_id, content, reasoning, {}, {}, {}, {}, status, error, usage);
  }));
}

bool operation_is_write(storage::StorageState& store, const std::string& operation_id) {
  auto found = read(store, [&](Connection& conn) -> StorageResult<bool> {
    auto v = conn.query_row("SELECT EXISTS(SELECT 1 FROM ai_operations WHERE id = ?1 AND category = 'write')",
                            [](const Row& r) { return r.get_bool(0); }, operation_id);
    if (!v) return std::unexpected(v.error());
    return v->value_or(false);
  });
  return found && *found;
}

std::expected<void, std::string> persist_ai_step(storage::StorageState& store, const AiStepRecord& step) {
  return shown(write(store, [&](Connection& conn) -> StorageResult<void> {
    auto r = update_ai_message(conn, step.message_id, step.content, step.reasoning, step.tool_calls, step.operation_ids,
                               step.nav_targets, step.tool_traces, "completed", std::nullopt, step.usage);
    if (!r) return r;
    for (const AiToolResult& result : step.tool_results) {
      NewAiMessage tool;
      tool.role = "tool";
      tool.status = "completed";
      tool.content = result.content;
      tool.tool_call_id = result.call_id;
      tool.tool_name = result.tool_name;
      tool.usage = Json{{"accessScope", step.access_scope}};
      auto appended = append_ai_message(conn, step.conversation_id, tool);
      if (!appended) return std::unexpected(appended.error());
    }
    return {};
  }));
}

}  // namespace tessmark::storage
