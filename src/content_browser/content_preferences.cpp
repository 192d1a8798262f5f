// The content browser's workspace order and browse mode: kept in the one row of
// content_preferences in the record store, read by the browser and saved by the user.
#include <algorithm>
#include <array>

#include "content_browser/content_browser.h"
#include "storage/storage_sql.h"

namespace tessmark::content_browser {
namespace {

using storage::StorageError;

// The order here is the default one: normalize_workspace_order appends missing ids in this
// sequence and drops ids that are not listed. Moving an entry changes what users without a stored
// row see, and removing one makes it vanish from stored orders on the next read.
constexpr std::array<std::string_view, 5> kWorkspaces = {"image", "paste", "path", "transfer", "ai"};

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The stored order: a JSON array of strings (the texts themselves are normalised later).
StorageResult<std::vector<std::string>> parse_order(const std::string& text) {
  JsonParseError error;
  auto parsed = json_parse(text, &error);
  // Text that is not JSON is an error, not a fall back to the default order. It also stops
  // write_content_preferences, which reads the stored row before it changes anything.
  if (!parsed) return std::unexpected(StorageError::json(std::nullopt, error.message));
  if (!parsed->is_array())
    return std::unexpected(
        StorageError::json(std::nullopt, "invalid type: " + commands::json_type_name(*parsed) + ", expected a sequence"));
  std::vector<std::string> out;
  for (const auto& v : *parsed) {
    // One element of another type rejects the whole list; nothing is skipped here, while unknown
    // texts pass and are dropped later.
    if (!v.is_string())
      return std::unexpected(
          StorageError::json(std::nullopt, "invalid type: " + commands::json_type_name(v) + ", expected a string"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

Json content_preferences_to_json(const ContentPreferences& preferences) {
  Json j = Json::object();
  j["workspaceOrder"] = preferences.workspace_order;
  j["browseMode"] = preferences.browse_mode;
  return j;
}

// Returns each entry of kWorkspaces exactly once. The first loop keeps known ids in the caller's
// order without duplicates, the second adds the rest. For {"paste", "bogus", "paste"} the first
// leaves "paste", and the second makes it paste, image, path, transfer, ai.
std::vector<std::string> normalize_workspace_order(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (std::find(kWorkspaces.begin(), kWorkspaces.end(), id) != kWorkspaces.end() && !contains(out, id))
      out.push_back(id);
  for (auto id : kWorkspaces)
    if (!contains(out, id)) out.emplace_back(id);
  return out;
}

StorageResult<ContentPreferences> content_preferences_read(storage::Connection& conn) {
  auto row = conn.query_row(
      "SELECT workspace_order, browse_mode FROM content_preferences WHERE singleton=1",
      [](const storage::Row& r) -> StorageResult<std::pair<std::string, std::string>> {
        auto a = r.get_text(0);
        auto b = r.get_text(1);
        if (!a) return std::unexpected(a.error());
        if (!b) return std::unexpected(b.error());
        return std::pair{*a, *b};
      });
  if (!row) return std::unexpected(row.error());
  ContentPreferences out;
  // The query succeeded but found no row: the order becomes the full default and browse_mode keeps
  // the initial value of ContentPreferences.
  if (!*row) {
    out.workspace_order = normalize_workspace_order({});
    return out;
  }
  auto order = parse_order((*row)->first);
  if (!order) return std::unexpected(order.error());
  // Normalised on reading too, so a stored list that lacks a workspace or names an unknown one
  // still gives a complete order.
  out.workspace_order = normalize_workspace_order(*order);
  out.browse_mode = (*row)->second;
  return out;
}

StorageResult<ContentPreferences> write_content_preferences(StorageState& store,
                                                            const std::optional<std::vector<std::string>>& order,
                                                            const std::optional<std::string>& browse_mode) {
  return storage::storage_write_transaction(store, [&](storage::Connection& conn) -> StorageResult<ContentPreferences> {
    // Reading inside the write transaction lets a call that gives just one of the two values carry
    // the other over unchanged.
    auto current = content_preferences_read(conn);
    if (!current) return current;
    if (order) current->workspace_order = normalize_workspace_order(*order);
    if (browse_mode) {
      // The mode is checked before the statement runs, so a bad mode leaves the stored row as it
      // was, even when a new order came with it.
      if (*browse_mode != "separate" && *browse_mode != "combined")
        return std::unexpected(StorageError::invalid_data("content_browse_mode_invalid"));
      current->browse_mode = *browse_mode;
    }
    // The fixed key 1 makes the first save an insert and later ones an update of the same row.
    if (auto r = conn.execute(
            "INSERT INTO content_preferences(singleton,workspace_order,browse_mode) VALUES(1,?1,?2) "
            "ON CONFLICT(singleton) DO UPDATE SET workspace_order=excluded.workspace_order,browse_mode=excluded.browse_mode",
            json_compact(Json(current->workspace_order)), current->browse_mode);
        !r)
      return std::unexpected(r.error());
    return current;
  });
}

}  // namespace tessmark::content_browser
