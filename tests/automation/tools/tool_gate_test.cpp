// The permission gate and the catalogue it guards: which grants open which tools, and the
// descriptors agents receive.
#include <gtest/gtest.h>

#include <set>

#include "automation/automation.h"

namespace tessmark {
namespace {

namespace tools = automation;

// Puts each name of the catalogue through the gate. The result is a set, so comparisons ignore the
// catalogue's order, and names outside the catalogue must be tested on their own.
std::set<std::string> allowed_tools(const tools::Permissions& p) {
  std::set<std::string> out;
  for (const Json& tool : tools::tool_catalogue())
    if (tools::tool_allowed(p, tool["name"].get<std::string>())) out.insert(tool["name"]);
  return out;
}

// The braces fill the nested flags by position. A flag added to one of these structs later would
// keep its default here, and "all" would no longer hold until it is added.
tools::Permissions all_granted() {
  tools::Permissions p;
  p.images = p.paste = p.references = p.transfer = p.groups = p.tags = p.favorites = p.read_notes = true;
  p.read_text = {true, true};
  p.image_paths = {true, true};
  p.actions = {true, true, true, true, true, true, true};
  return p;
}

TEST(ToolGate, NoGrantsLeaveTheThreeInformationTools) {
  EXPECT_EQ(allowed_tools({}), (std::set<std::string>{"get_ai_access", "search_app_guide", "get_settings_diagnosis"}));
}

TEST(ToolGate, AllGrantsOpenExactlyTheCatalogue) {
  const tools::Permissions p = all_granted();
  // allowed_tools can return no more than the catalogue holds, so 34, the size checked in
  // HasTheFixedShape, means that no tool stays closed.
  EXPECT_EQ(allowed_tools(p).size(), 34u);
  // Names must match exactly: another case, a trailing space, an empty name and an unknown one are
  // refused even with each grant on.
  for (const char* name : {"List_records", "list_records ", "", "delete_record"}) EXPECT_FALSE(tools::tool_allowed(p, name));
}

TEST(ToolGate, EachGrantOpensItsTools) {
  struct Case {
    const char* what;
    std::function<void(tools::Permissions&)> grant;
    std::vector<std::string> opened;  // beyond what the base grants allow
  };
  // Base: the image workspace only.
  tools::Permissions base;
  // One open workspace is needed as a base, because many grants open a tool only together with the
  // workspace it works on.
  base.images = true;
  const std::set<std::string> base_tools = allowed_tools(base);
  EXPECT_EQ(base_tools, (std::set<std::string>{"get_ai_access", "search_app_guide", "get_settings_diagnosis",
                                               "list_records", "find_files"}));
  // Some grants open nothing alone: reading paste text needs the paste workspace, and editing text
  // needs the right to read it. Others share a tool: tags and removeTags both open list_tags, so
  // either one is enough to see the tags.
  const Case cases[] = {
      {"transfer", [](auto& p) { p.transfer = true; },
       {"list_devices", "fill_text", "send_text", "send_files", "get_transfer", "cancel_transfer"}},
      {"createRecords", [](auto& p) { p.actions.create_records = true; }, {"add_image"}},
      {"readText images", [](auto& p) { p.read_text.images = true; }, {"read_record_text"}},
      {"readText paste without paste", [](auto& p) { p.read_text.paste = true; }, {}},
      {"imagePaths images", [](auto& p) { p.image_paths.images = true; }, {"get_record_image_path"}},
      {"readNotes", [](auto& p) { p.read_notes = true; }, {"read_record_note"}},
      {"tags", [](auto& p) { p.tags = true; }, {"create_tag", "list_tags", "add_record_tags"}},
      {"removeTags", [](auto& p) { p.actions.remove_tags = true; }, {"list_tags", "remove_record_tags"}},
      {"favorites", [](auto& p) { p.favorites = true; }, {"add_favorite"}},
      {"removeFavorites", [](auto& p) { p.actions.remove_favorites = true; }, {"remove_favorite"}},
      {"groups", [](auto& p) { p.groups = true; }, {"list_groups", "create_group", "add_group_members"}},
      {"manageGroups", [](auto& p) { p.actions.manage_groups = true; },
       {"list_groups", "rename_group", "remove_group_members", "reorder_group", "dissolve_group"}},
      {"managePins", [](auto& p) { p.actions.manage_pins = true; }, {"set_record_pins"}},
      {"editText without readText", [](auto& p) { p.actions.edit_text = true; }, {}},
      {"suggestCleanup without basis", [](auto& p) { p.actions.suggest_cleanup = true; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that grants do not add up from one case to the next.
    tools::Permissions p = base;
    c.grant(p);
    std::set<std::string> expected = base_tools;
    expected.insert(c.opened.begin(), c.opened.end());
    // Comparing whole sets also catches a grant that opens too much, which a check of the expected
    // names alone would miss.
    EXPECT_EQ(allowed_tools(p), expected);
  }
  tools::Permissions paste_only;
  paste_only.paste = true;
  EXPECT_TRUE(tools::tool_allowed(paste_only, "find_files"));
  EXPECT_FALSE(tools::tool_allowed(paste_only, "send_files"));
  // createRecords follows the workspaces: with the base above it opened add_image, with paste
  // alone it opens add_paste_text, and add_file_reference stays closed without references.
  paste_only.actions.create_records = true;
  EXPECT_FALSE(tools::tool_allowed(paste_only, "add_file_reference"));
  EXPECT_TRUE(tools::tool_allowed(paste_only, "add_paste_text"));
}

TEST(ToolCatalogue, HasTheFixedShape) {
  const Json& catalogue = tools::tool_catalogue();
  ASSERT_EQ(catalogue.size(), 34u);
  std::set<std::string> names, read_only;
  for (const Json& tool : catalogue) {
    names.insert(tool["name"].get<std::string>());
    if (tool["annotations"]["readOnlyHint"] == true) read_only.insert(tool["name"]);
    const Json& schema = tool["inputSchema"];
    std::vector<std::string> keys;
    // Collects the keys in the order the schema gives them, as the position of
    // additionalProperties is part of the fixed shape.
    for (const auto& [key, value] : schema.items()) keys.push_back(key);
    EXPECT_EQ(keys[3], "additionalProperties") << tool["name"];
    EXPECT_EQ(schema["additionalProperties"], false);
    // A required argument without a property would leave agents with a schema they cannot satisfy,
    // since additional properties are forbidden.
    for (const Json& required : schema["required"]) EXPECT_TRUE(schema["properties"].contains(required)) << tool["name"];
  }
  // The set drops duplicates, so 34 names from 34 entries means that each name is unique.
  EXPECT_EQ(names.size(), 34u);
  EXPECT_EQ(catalogue.front()["name"], "get_ai_access");
  EXPECT_EQ(catalogue.back()["name"], "cancel_transfer");
  EXPECT_EQ(read_only, (std::set<std::string>{"get_ai_access", "search_app_guide", "get_settings_diagnosis",
                                              "list_records", "read_record_text", "read_record_note",
                                              "get_record_image_path", "list_groups", "list_tags", "list_devices",
                                              "find_files", "get_transfer"}));
  const Json& add_members = *tools::find_tool_descriptor("add_group_members");
  // Neither recordIds nor members is required by the schema, though both are among the properties
  // listed below.
  EXPECT_EQ(add_members["inputSchema"]["required"], Json::array({"requestId", "groupId"}));
  std::vector<std::string> order;
  for (const auto& [key, value] : add_members["inputSchema"]["properties"].items()) order.push_back(key);
  // A vector and not a set: the order of the properties is fixed too, with the task fields last.
  EXPECT_EQ(order, (std::vector<std::string>{"requestId", "kind", "groupId", "recordIds", "members", "revision",
                                             "taskId", "taskName"}));
  EXPECT_EQ((*tools::find_tool_descriptor("create_group"))["inputSchema"]["properties"]["members"]["minItems"], 2);
  // list_groups only reads, and its schema offers no task field, unlike add_group_members above.
  EXPECT_FALSE((*tools::find_tool_descriptor("list_groups"))["inputSchema"]["properties"].contains("taskId"));
  EXPECT_EQ((*tools::find_tool_descriptor("send_files"))["annotations"],
            Json({{"readOnlyHint", false}, {"destructiveHint", false}, {"openWorldHint", true}}));
}

}  // namespace
}  // namespace tessmark
