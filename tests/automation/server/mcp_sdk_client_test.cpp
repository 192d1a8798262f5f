// The published MCP client library against the real server: it connects with the token the
// main window is given, initialises with each protocol version the server accepts, lists
// the catalogue and the prompts, and calls tools under the grants the user set; what it
// may reach on disk; and the audit row each call leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "automation_server/mcp_client.h"
#include "testing/seed_store.h"
#include "testing/ipc_replies.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::TempDir;

// Runs a real MCP client against a live server, one test per concern, each with its own temporary
// home, free port and token. Settings are changed through the IPC session, as the main window
// would do, and a separate client process then connects and replays a list of tool calls. Its
// report is one JSON object: a failure key when it could not connect, otherwise the server's
// details and a calls array in the order the calls were given. The assertions pair results with
// requests by that position, so the two lists must be edited together.
constexpr const char* kRefused = "AI permission denied. Enable the corresponding checkbox in Tessmark > AI access.";

Json call(const char* name, Json arguments = Json::object()) { return Json{{"name", name}, {"arguments", arguments}}; }

// The result must hold a content array with a first entry, because lookups on a const value do not
// create what is missing. A first entry without text gives an empty string.
std::string text_of(const Json& result) { return result["content"][0].value("text", ""); }

// Grants that are not listed are left out rather than set to false, so grants({}) is an empty
// object.
Json grants(std::initializer_list<const char*> on) {
  Json permissions = Json::object();
  for (const char* key : on) permissions[key] = true;
  return permissions;
}

TEST(McpSdkClient, ConnectsWithEachVersionAndUsesPromptsAndTools) {
  TempDir home;
  IpcSession ipc(home.path());
  const std::uint16_t port = testing::free_port();
  const std::string token = testing::switch_on(ipc, port);
  // All versions share one server and one token, so this also shows that a finished client session
  // does not use up the token.
  for (const char* version : {"2025-03-26", "2025-06-18", "2025-11-25"}) {
    SCOPED_TRACE(version);
    // The unknown tool goes second, so its outcome is read from calls[1] below.
    const Json report = testing::run_sdk_agent(port, token, version, {call("get_ai_access"), call("no_such_tool")});
    ASSERT_TRUE(report.is_object());
    ASSERT_FALSE(report.contains("failure")) << report.dump();
    EXPECT_EQ(report["protocolVersion"], version);
    EXPECT_EQ(report["server"], Json({{"name", "Tessmark"}, {"version", "1.4.0"}}));
    // The exact length pins the instructions text: any edit to that text, even of one character,
    // has to change this number too.
    EXPECT_EQ(report["instructionsLength"], 2278);
    EXPECT_EQ(report["prompts"], Json::array({"tessmark"}));
    EXPECT_EQ(report["promptText"], true);
    // Fatal on a mismatch because fixed positions are read next: with 34 tools the last index is
    // 33. Adding, removing or reordering tools touches these lines and the count checked again
    // further down.
    ASSERT_EQ(report["tools"].size(), 34u);
    EXPECT_EQ(report["tools"][0], "get_ai_access");
    EXPECT_EQ(report["tools"][33], "cancel_transfer");
    const Json& access = report["calls"][0];
    EXPECT_EQ(access["isError"], false) << access.dump();
    EXPECT_EQ(access["structuredContent"]["integrationVersion"], "1.4.0");
    EXPECT_EQ(access["structuredContent"]["permissions"]["images"], false);
    // An unknown tool is answered with JSON-RPC's invalid-params error, not with a tool result
    // whose isError is true, as a refused tool gets.
    EXPECT_EQ(report["calls"][1]["protocolError"]["code"], -32602) << report.dump();
  }
  // A token that was not issued must stop the client at connecting, so there are no calls to make.
  const Json refused = testing::run_sdk_agent(port, std::string(64, '0'), "2025-11-25", Json::array());
  EXPECT_TRUE(refused.contains("failure")) << refused.dump();

  // The configuration the window copies, as a client's configuration file, connects as is.
  TempDir dir;
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before node reads it.
  std::ofstream(dir.path() + "/mcp.json") << testing::ok(ipc.call("get_device_transfer_ai_config")).dump(2);
  std::ofstream(dir.path() + "/calls.json") << "[]";
  // With exceptions off, output that is not JSON becomes a discarded value, for which contains()
  // is false. The tool count below is therefore what proves that a real report came back.
  const Json configured = Json::parse(testing::run_command("node " + testing::source_dir() + "/tests/automation_server/sdk_client.mjs "
                                          "--config " + dir.path() + "/mcp.json 2025-11-25 " + dir.path() + "/calls.json"),
                                      nullptr, false);
  EXPECT_FALSE(configured.contains("failure")) << configured.dump();
  EXPECT_EQ(configured["tools"].size(), 34u);
  // Switching off comes last, since everything above needs the server running. From then on the
  // configuration is withheld with an error code.
  testing::ok(ipc.call("configure_device_transfer_ai", {{"enabled", false}}));
  EXPECT_EQ(testing::err_text(ipc.call("get_device_transfer_ai_config")), "TRANSFER_AI_DISABLED");
}

TEST(McpSdkClient, AccessReportsTheAssistantsDiagnosisSwitch) {
  TempDir home;
  IpcSession ipc(home.path());
  const std::uint16_t port = testing::free_port();
  const std::string token = testing::switch_on(ipc, port);
  // Each use starts a new client and so reads the value afresh. A missing key yields null, which
  // equals neither true nor false, so an absent field fails the comparisons instead of passing for
  // false.
  auto reported = [&] {
    // Json::array is spelled out because braces around a single Json value can be taken as a copy
    // of it rather than as a list of one.
    Json report = testing::run_sdk_agent(port, token, "2025-11-25", Json::array({call("get_ai_access")}));
    EXPECT_FALSE(report.contains("failure")) << report.dump();
    return report["calls"][0]["structuredContent"].value("allowSettingsDiagnosis", Json());
  };
  // The starting value is read, not assumed, so the test holds whichever default the application
  // has; the flip below is relative to it.
  const bool initial = testing::ok(ipc.call("get_ai_assistant_settings"))["allowSettingsDiagnosis"];
  EXPECT_EQ(reported(), initial);
  testing::ok(ipc.call("update_ai_assistant_settings", {{"patch", {{"allowSettingsDiagnosis", !initial}}}}));
  EXPECT_EQ(reported(), !initial);
  // Unreadable assistant settings never hide the diagnosis from an agent.
  const std::string file = home.path() + "/.pix_hub/ai-assistant-settings.json";
  // Opening an output stream would create a missing file, so the check comes first: it shows that
  // the update above really wrote to this path.
  if (std::filesystem::exists(file)) {
    std::ofstream(file) << "{not json";
    EXPECT_EQ(reported(), true);
  } else {
    ADD_FAILURE() << "no assistant settings at " << file;
  }
}

TEST(McpSdkClient, EachGrantRefusesOrAllowsItsTools) {
  TempDir home;
  IpcSession ipc(home.path());
  const std::uint16_t port = testing::free_port();
  const std::string token = testing::switch_on(ipc, port);
  const std::string folder = home.path() + "/shared";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/report.txt") << "q3";
  // One row gives one of three outcomes. With refused set, the text must equal kRefused exactly
  // and the text field is not looked at; otherwise a non-empty text means the tool ran and failed,
  // and an empty one means it succeeded.
  struct Case {
    const char* what;
    Json permissions;
    Json call;
    bool refused;
    std::string text;  // expected start of the text when the tool ran but failed; empty when it succeeded
  };
  const Json send = {{"requestId", "send-1"}, {"text", "hello"}};
  const Json find = {{"directory", folder}};
  // The rows run in order against one server and one store. Both send rows use the id send-1: the
  // refused attempt does not claim it, as the second still gets as far as looking for a device.
  // The last row grants nothing, which the check after the restart relies on.
  const Case cases[] = {
      {"devices without transfer", grants({"images"}), call("list_devices"), true, ""},
      {"devices with transfer", grants({"transfer"}), call("list_devices"), false, ""},
      {"send without transfer", grants({"paste"}), call("send_text", send), true, ""},
      {"send with transfer, no device", grants({"transfer"}), call("send_text", send), false,
       "No active device connection"},
      {"find with nothing", grants({}), call("find_files", find), true, ""},
      {"find with paste", grants({"paste"}), call("find_files", find), false, ""},
      {"find with transfer", grants({"transfer"}), call("find_files", find), false, ""},
      {"tags off", grants({"images"}), call("create_tag", {{"requestId", "t-1"}, {"name", "x"}}), true, ""},
      {"tags on", grants({"tags"}), call("create_tag", {{"requestId", "t-2"}, {"name", "x"}}), false, ""},
      {"access always", grants({}), call("get_ai_access"), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The grants are set anew before each client connects, so a row does not inherit those of the
    // row before it.
    testing::set_ai_access(ipc, port, c.permissions, Json::array({folder}));
    const Json report = testing::run_sdk_agent(port, token, "2025-11-25", Json::array({c.call}));
    ASSERT_FALSE(report.contains("failure")) << report.dump();
    const Json& result = report["calls"][0];
    if (c.refused) {
      EXPECT_EQ(result["isError"], true) << result.dump();
      EXPECT_EQ(text_of(result), kRefused);
    } else if (!c.text.empty()) {
      EXPECT_EQ(result["isError"], true) << result.dump();
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test that leaves the rest of the message free.
      EXPECT_EQ(text_of(result).rfind(c.text, 0), 0u) << result.dump();
    } else {
      EXPECT_EQ(result["isError"], false) << result.dump();
      EXPECT_TRUE(result.contains("structuredContent")) << result.dump();
    }
  }

  // Every call left an activity row in the store, read with the stock sqlite3 client.
  const std::string count = testing::run_command("sqlite3 " + home.path() + "/.pix_hub/pix_hub.sqlite3 \"SELECT count(*) FROM "
                                "ai_operations WHERE category IN ('read','transfer','request','write') AND state<>'running' "
                                "AND json_extract(activity_json,'$.source')='mcp'\"");
  // Each row of the table made exactly one call, so ten are expected, the four refused ones
  // included: a refusal is recorded as well.
  EXPECT_EQ(std::stoi(count), static_cast<int>(std::size(cases)));

  // The grants survive a restart of the application.
  ipc.finish();
  IpcSession again(home.path());
  const Json view = testing::ok(again.call("get_device_transfer_settings"));
  // These are the grants of the last row, which had none. Transfer was on in earlier rows, so
  // false here also shows that the later setting replaced it.
  EXPECT_EQ(view["permissions"]["transfer"], false);
  EXPECT_EQ(view["permissions"]["images"], false);
  EXPECT_EQ(view["allowedFolders"], Json::array({folder}));
  // The server comes back by itself: the second session never switches it on.
  EXPECT_EQ(view["running"], true);
}

TEST(McpSdkClient, FindFilesStaysInsideTheAllowedFolders) {
  TempDir home;
  IpcSession ipc(home.path());
  const std::uint16_t port = testing::free_port();
  const std::string token = testing::switch_on(ipc, port);
  // The two folders are siblings, so that work/../private names a real folder outside the allowed
  // one.
  const std::string allowed = home.path() + "/work", outside = home.path() + "/private";
  std::filesystem::create_directories(allowed + "/deep");
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(home.path() + "/.ssh");
  std::ofstream(home.path() + "/.ssh/id_ed25519") << "key";
  std::ofstream(allowed + "/Q3-summary.pdf") << "a";
  std::ofstream(allowed + "/deep/2024 q3.xlsx") << "bb";
  std::ofstream(outside + "/q3-secret.txt") << "s";
  std::filesystem::create_directory_symlink(outside, allowed + "/link-out");
  // The link's own name contains q3, so only its being a link can keep it out of the results; the
  // file behind link-out matches by name in the same way.
  std::filesystem::create_symlink(outside + "/q3-secret.txt", allowed + "/q3-link.txt");
  testing::set_ai_access(ipc, port, grants({"transfer"}), Json::array({allowed}));

  // The pattern is upper case while one file has a lower-case q3, so finding both shows that case
  // is ignored.
  auto find = [&](const std::string& directory, bool recursive = true) {
    return call("find_files", {{"directory", directory}, {"nameContains", "Q3"}, {"recursive", recursive}});
  };
  // The position in this list is the index used in refusals: 0 is the search that succeeds, 1 to 6
  // are the refused ones.
  const Json report = testing::run_sdk_agent(port, token, "2025-11-25",
                                {find(allowed), find(home.path() + "/.ssh"), find("/etc"), find(allowed + "/link-out"),
                                 find(allowed + "/../private"), find(home.path() + "/.pix_hub"), find("relative/dir")});
  ASSERT_FALSE(report.contains("failure")) << report.dump();
  const Json& found = report["calls"][0];
  ASSERT_EQ(found["isError"], false) << found.dump();
  std::set<std::string> names;
  for (const Json& f : found["structuredContent"]["files"]) names.insert(f["name"]);
  // Links are never followed: the one to a file outside and the folder link are both skipped.
  EXPECT_EQ(names, (std::set<std::string>{"Q3-summary.pdf", "2024 q3.xlsx"})) << found.dump();
  // Entries 3 and 4 begin with the allowed folder's path as text, so comparing prefixes would let
  // them through; the path has to be resolved first. Entry 5 also lies outside the allowed folder
  // but gets its own message, so that check must take precedence.
  const std::pair<int, const char*> refusals[] = {
      {1, "Path is outside the folders allowed in Tessmark > AI access"},
      {2, "Path is outside the folders allowed in Tessmark > AI access"},
      {3, "Path is outside the folders allowed in Tessmark > AI access"},
      {4, "Path is outside the folders allowed in Tessmark > AI access"},
      {5, "Tessmark internal data files are not accessible through MCP"},
      {6, "Use an absolute path on the computer running Tessmark"},
  };
  for (const auto& [index, text] : refusals) {
    SCOPED_TRACE(index);
    const Json& result = report["calls"][index];
    EXPECT_EQ(result["isError"], true) << result.dump();
    EXPECT_EQ(text_of(result), text);
  }
}

// Files that records know are offered only while every such record is in the agent's scope
// and of a granted kind; files no record knows are free.
TEST(McpSdkClient, FindFilesHidesFilesOfRecordsOutOfScope) {
  TempDir home;
  const std::string folder = home.path() + "/docs";
  std::filesystem::create_directories(folder);
  for (const char* name : {"q3-free.txt", "q3-public.txt", "q3-private.txt", "q3-archived.txt"})
    std::ofstream(folder + "/" + name) << name;
  {
    // The block closes the seeding store before the application starts on the same home.
    testing::SeedStore seed(home.path());
    seed.path("pub", 1000, folder + "/q3-public.txt");
    seed.path("priv", 2000, folder + "/q3-private.txt");
    // The tag is the only thing that sets this record apart from pub, and its file is absent from
    // all three results below, even with references granted.
    seed.tag("system:private", "path_reference_tags", "path_references", "path_ref_pk", "priv");
    seed.path("arch", 3000, folder + "/q3-archived.txt", "2024-01");
  }
  IpcSession ipc(home.path());
  const std::uint16_t port = testing::free_port();
  const std::string token = testing::switch_on(ipc, port);
  // Applies a grant set and archive filter to the running server, then returns the file names that
  // a new client is offered. The port stays the same, so the token taken above is used throughout.
  auto names = [&](const Json& permissions, bool exclude_archived) {
    const Json view = testing::ok(ipc.call(
        "configure_device_transfer_ai", {{"enabled", true},
                                         {"port", port},
                                         {"permissions", permissions},
                                         {"allowedFolders", Json::array({folder})},
                                         {"recordFilter", {{"excludeArchived", exclude_archived}}}}));
    EXPECT_EQ(view["running"], true);
    const Json report = testing::run_sdk_agent(port, token, "2025-11-25", Json::array({call("find_files", {{"directory", folder}})}));
    std::set<std::string> out;
    // Each step falls back to an empty array, so a failed connection or refused call ends in the
    // expectation below, with the report printed, rather than in an exception.
    const Json files = report.is_object() && report.contains("calls") && report["calls"].size() == 1
                           ? report["calls"][0].value("structuredContent", Json::object()).value("files", Json::array())
                           : Json::array();
    // The file without a record is expected under every setting used here, so an empty list means
    // the call itself went wrong.
    EXPECT_FALSE(files.empty()) << report.dump();
    for (const Json& f : files) out.insert(f["name"]);
    return out;
  };
  EXPECT_EQ(names(grants({"transfer"}), false), (std::set<std::string>{"q3-free.txt"}))
      << "a known file needs a record of a granted kind";
  // The references grant brings in the files of pub and arch; q3-private.txt stays hidden because
  // a grant does not lift the tag.
  EXPECT_EQ(names(grants({"transfer", "references"}), false),
            (std::set<std::string>{"q3-free.txt", "q3-public.txt", "q3-archived.txt"}));
  // Same grants as before with only the filter changed, so the loss of q3-archived.txt is due to
  // excludeArchived alone.
  EXPECT_EQ(names(grants({"transfer", "references"}), true), (std::set<std::string>{"q3-free.txt", "q3-public.txt"}));
}

}  // namespace
}  // namespace tessmark
