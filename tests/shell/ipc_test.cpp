// The page protocol: label stamping, permission refusals, unknown commands,
// events held until the page is ready, and the loopback test bridge.
#include <gtest/gtest.h>

#include <httplib.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "commands/commands.h"
#include "shell/ipc.h"
#include "shell/test_bridge.h"
#include "testing/temp_dir.h"

namespace tessmark::shell {
namespace {

// Turns a callback answer into a return value: the responder fulfils the promise and this call
// blocks on its future, with no timeout, so a command that never answers hangs the test. The
// callback shares ownership of the promise, which keeps it valid if the responder outlives this
// call.
Json wait_envelope(const std::function<void(std::shared_ptr<commands::Responder>)>& send) {
  auto promise = std::make_shared<std::promise<Json>>();
  auto responder = std::make_shared<EnvelopeResponder>(
      nullptr, [promise](Json e) { promise->set_value(std::move(e)); }, nullptr);
  send(responder);
  return promise->get_future().get();
}

// Puts a real router over a dispatcher whose handlers echo what reached them, so the tests read
// from the envelope what the router passed on.
class PageProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    // A command that answers the window label the shell stamped on the call.
    ASSERT_TRUE(commands::register_command(dispatcher_, "get_administrator_status",
                                           [](commands::Invocation& inv) { return commands::CommandResult(Json(inv.window())); }));
    // Echoes the raw body and one header; a missing x-mode comes back as an empty string instead
    // of failing.
    ASSERT_TRUE(commands::register_command(dispatcher_, "restart_as_administrator", [](commands::Invocation& inv) {
      return commands::CommandResult(Json({{"body", inv.body()}, {"mode", inv.header("x-mode").value_or("")}}));
    }));
    // Stands in for the real window operations and answers "operation@label", so an operation that
    // got past the permission check is told apart from a refused one, which yields an err
    // envelope.
    router_.set_operation_runner([](const std::string& label, const std::string& op, const Json&,
                                    std::shared_ptr<commands::Resolver> r) { r->resolve(Json(op + "@" + label)); });
  }
  // Follows the path of a page's text message: parse it, then route it under a label that is
  // passed separately from the text.
  Json invoke(const std::string& label, const std::string& text) {
    auto request = parse_page_request(text);
    EXPECT_TRUE(request);
    return wait_envelope([&](auto responder) { router_.invoke(label, *request, responder); });
  }
  app::AppContext context_;
  commands::Dispatcher dispatcher_;
  app_config::AppConfig config_ = app_config::build_app_context();
  // Declared last because it is built from the three members above, which are initialised in
  // declaration order and destroyed after it.
  Router router_{dispatcher_, context_, config_};
};

TEST_F(PageProtocol, TheLabelIsTheTransportsNeverThePages) {
  // The page claims "main" both in its arguments and beside the command, yet the handler sees the
  // label given to the router.
  EXPECT_EQ(invoke("frozen-capture-7", R"({"cmd":"get_administrator_status","args":{"window":"main"},"window":"main"})"),
            Json({{"ok", "frozen-capture-7"}}));
}

TEST_F(PageProtocol, UnknownCommandsAndRefusedOperations) {
  EXPECT_EQ(invoke("main", R"({"cmd":"no_such_command"})"), Json({{"err", "Command no_such_command not found"}}));
  // The "shell:" prefix sends the call to the operation runner with the prefix removed, so
  // "shell:window.show" arrives there as "window.show".
  EXPECT_EQ(invoke("main", R"({"cmd":"shell:window.show"})"), Json({{"ok", "window.show@main"}}));
  // The same operation that main may run is refused here, so the permission depends on the calling
  // window's label.
  EXPECT_EQ(invoke("frozen-capture-1", R"({"cmd":"shell:window.show"})"),
            Json({{"err", "window.show not allowed on window \"frozen-capture-1\""}}));
  // Being the main window is not enough for every operation.
  EXPECT_EQ(invoke("main", R"({"cmd":"shell:webview.toggle_devtools"})"),
            Json({{"err", "webview.toggle_devtools not allowed on window \"main\""}}));
  // Text that is not JSON, or whose cmd is not a string, yields no request at all, so there is
  // nothing to route.
  EXPECT_FALSE(parse_page_request("not json"));
  EXPECT_FALSE(parse_page_request(R"({"cmd":5})"));
}

TEST_F(PageProtocol, RawBodiesCarryTheirXHeaders) {
  auto envelope = wait_envelope([&](auto responder) {
    // The explicit length is needed because the body starts with a NUL byte; built from the bare
    // literal, the string would be empty.
    router_.invoke_raw("main", "restart_as_administrator", std::string("\x00\x01", 2), {{"x-mode", "fast"}}, responder);
  });
  EXPECT_EQ(envelope["ok"]["body"], std::string("\x00\x01", 2));
  EXPECT_EQ(envelope["ok"]["mode"], "fast");
}

TEST_F(PageProtocol, ChannelMessagesCarryTheCallAndTheArgumentKey) {
  // A dispatcher of its own, since SetUp has already registered this command name on the shared
  // one with another handler.
  commands::Dispatcher dispatcher;
  ASSERT_TRUE(commands::register_command(dispatcher, "restart_as_administrator", [](commands::Invocation& inv) {
    // The handler names the argument, not the channel: "onEvent" is the key whose value in the
    // request below is the channel marker for call 17.
    inv.channel("onEvent", Json({{"step", 1}}));
    return commands::CommandResult(Json("done"));
  }));
  Router router(dispatcher, context_, config_);
  std::vector<Json> messages;
  std::mutex mutex;
  auto promise = std::make_shared<std::promise<Json>>();
  // The first argument is the call id the responder puts on channel messages. The message callback
  // holds the list and the mutex by reference, so both must outlive it.
  auto responder = std::make_shared<EnvelopeResponder>(
      Json(17), [promise](Json e) { promise->set_value(std::move(e)); },
      [&](Json m) {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(m));
      });
  router.invoke("main", *parse_page_request(R"({"cmd":"restart_as_administrator","callId":17,"args":{"onEvent":"__TESSMARK_CHANNEL__:17"}})"),
                responder);
  // Waiting for the answer first matters: the handler sends its message before it returns, so the
  // list can be read afterwards.
  EXPECT_EQ(promise->get_future().get(), Json({{"ok", "done"}}));
  std::lock_guard lock(mutex);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], Json({{"kind", "channel"}, {"callId", 17}, {"channel", "onEvent"}, {"message", {{"step", 1}}}}));
}

// The page's arguments reach the decoders with the keys they gave twice, as the
// harness's do; the value keeps the last one.
TEST_F(PageProtocol, KeysGivenTwiceReachTheDecoders) {
  commands::Dispatcher dispatcher;
  ASSERT_TRUE(commands::register_command(dispatcher, "get_administrator_status", [](commands::Invocation& inv) {
    // Reports both views of the same argument: the duplicate noticed while parsing, or an empty
    // string if there was none, and the value as it was kept.
    return commands::CommandResult(
        Json({{"repeated", inv.repeated_field("request").value_or("")}, {"args", std::get<Json>(inv.call().payload)}}));
  }));
  Router router(dispatcher, context_, config_);
  auto reply = [&](const std::string& text) {
    return wait_envelope([&](auto responder) { router.invoke("main", *parse_page_request(text), responder); });
  };
  // Key a is given as 1 and then 3: the duplicate is reported by name, while the value keeps 3.
  EXPECT_EQ(reply(R"({"cmd":"get_administrator_status","args":{"request":{"a":1,"b":2,"a":3}}})"),
            Json({{"ok", {{"repeated", "duplicate field `a`"}, {"args", {{"request", {{"a", 3}, {"b", 2}}}}}}}}));
  EXPECT_EQ(reply(R"({"cmd":"get_administrator_status","args":{"request":{"a":{"x":1,"x":2}}},"cmd":"get_administrator_status"})"),
            Json({{"ok", {{"repeated", ""}, {"args", {{"request", {{"a", {{"x", 2}}}}}}}}}}))
      << "a key repeated deeper down, or outside the arguments, is not the argument's own";
}

// An answer a command already wrote as text reaches the page as the same bytes its value
// would have been written as: spliced by the text transports (the web view, the bridge), read
// back by a transport that takes values; text that is not JSON is an error there.
TEST_F(PageProtocol, AnswersWrittenAsTextGoOutAsTheirValuesWould) {
  // Covers an empty container, null, a string needing escapes beside non-ASCII text, and a nested
  // object with mixed numbers and a non-ASCII key.
  const Json values[] = {Json::array(),
                         Json(nullptr),
                         Json("x \" \\ \u0001 é ✓"),
                         Json({{"b", {1, -2, 2.5, true, nullptr}}, {"a", Json::object()}, {"名", "😀"}})};
  // The handler shares this string, so each round of the loop changes the answer without
  // registering again; it copies the text per call, so an earlier answer is not altered by a later
  // round.
  auto answer = std::make_shared<std::string>();
  commands::Dispatcher dispatcher;
  ASSERT_TRUE(commands::register_command(dispatcher, "get_administrator_status", [answer](commands::Invocation&) {
    return commands::CommandResult(commands::JsonText{std::make_shared<const std::string>(*answer)});
  }));
  Router router(dispatcher, context_, config_);
  testing::TempDir dir;
  EventHub hub;
  auto bridge = TestBridge::start(router, hub, context_, BridgeControl{}, dir / "bridge.json");
  ASSERT_TRUE(bridge) << bridge.error().detail;
  // The bridge has written its port and token to this file by the time start returns, so it can be
  // read at once.
  std::ifstream in(dir / "bridge.json");
  std::stringstream info;
  info << in.rdbuf();
  httplib::Client client("127.0.0.1", (*bridge)->port());
  const httplib::Headers auth = {{"x-tessmark-bridge-token", (*json_parse(info.str()))["token"].get<std::string>()}};
  const auto request = parse_page_request(R"({"cmd":"get_administrator_status"})");
  ASSERT_TRUE(request);
  for (const Json& value : values) {
    *answer = json_compact(value);
    SCOPED_TRACE(*answer);
    const std::string wire = json_compact(Json{{"ok", value}});
    auto promise = std::make_shared<std::promise<std::string>>();
    // The AsText tag selects the responder that delivers the whole envelope as text. The result is
    // compared as bytes, so key order, escaping and spacing all count.
    router.invoke("main", *request,
                  std::make_shared<EnvelopeResponder>(
                      EnvelopeResponder::AsText{}, nullptr,
                      [promise](std::string text) { promise->set_value(std::move(text)); }, nullptr));
    EXPECT_EQ(promise->get_future().get(), wire);
    // The same answer through a responder that takes values has to be parsed back first.
    EXPECT_EQ(wait_envelope([&](auto responder) { router.invoke("main", *request, responder); }), Json({{"ok", value}}));
    auto res = client.Post("/__ipc/invoke", auth, R"({"kind":"invoke","cmd":"get_administrator_status"})",
                           "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, wire);
  }
  *answer = "{\"open\":";
  // The text is now an object cut off after its key, which the value transport cannot parse, so it
  // must answer with err.
  const Json refused = wait_envelope([&](auto responder) { router.invoke("main", *request, responder); });
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  // Searching backwards from position 0 can match only at the start, so this checks a prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(refused["err"].get<std::string>().rfind("answer is not JSON", 0), 0u) << refused.dump();
}

TEST(EventHub, EventsWaitUntilThePageIsReadyAndANewLoadStartsOver) {
  EventHub hub;
  std::vector<Json> got;
  hub.attach("w", "main", [&](const Json& m) { got.push_back(m); });
  // The returned list names the windows where the event had to wait; once the page is ready, the
  // same call returns an empty list.
  EXPECT_EQ(hub.emit("early", 1, ""), std::vector<std::string>{"w"});
  hub.emit("for-other", 2, "frozen-capture-1");
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(hub.page_ready("w"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["event"], "early");
  EXPECT_EQ(got[1]["target"], "frozen-capture-1");  // the page's listeners filter by target
  EXPECT_TRUE(hub.emit("late", 3, "").empty());
  EXPECT_EQ(got.size(), 3u);
  // A new load puts the window back into waiting, so the count stays at 3 until the page reports
  // ready again.
  hub.page_started("w");
  hub.emit("during-reload", 4, "");
  EXPECT_EQ(got.size(), 3u);
  // With "during-reload" already waiting, this makes kMaxQueued + 11 events, eleven more than may
  // be delivered.
  for (std::size_t i = 0; i < EventHub::kMaxQueued + 10; ++i) hub.emit("flood", i, "");
  hub.page_ready("w");
  EXPECT_EQ(got.size(), 3u + EventHub::kMaxQueued);  // the oldest were dropped, never unbounded
}

TEST_F(PageProtocol, BridgeRefusesWithoutTokenAndServesTheRealBackEnd) {
  testing::TempDir dir;
  EventHub hub;
  auto bridge = TestBridge::start(router_, hub, context_, BridgeControl{}, dir / "bridge.json");
  ASSERT_TRUE(bridge) << bridge.error().detail;
  std::ifstream in(dir / "bridge.json");
  std::stringstream text;
  text << in.rdbuf();
  const Json info = *json_parse(text.str());
  EXPECT_EQ(info["port"], (*bridge)->port());
  ASSERT_EQ(info["token"].get<std::string>().size(), 64u);

  httplib::Client client("127.0.0.1", (*bridge)->port());
  const std::string body = R"({"kind":"invoke","cmd":"get_administrator_status","args":{}})";
  // The empty entry stands for a request with no token header at all; the other two send a wrong
  // one.
  for (const char* token : {"", "0000", "x"}) {
    httplib::Headers headers;
    if (*token) headers.emplace("x-tessmark-bridge-token", token);
    auto res = client.Post("/__ipc/invoke", headers, body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
  }
  const httplib::Headers auth = {{"x-tessmark-bridge-token", info["token"].get<std::string>()}};
  auto res = client.Post("/__ipc/invoke", auth, body, "application/json");
  ASSERT_TRUE(res);
  // The request names no window, and the bridge runs it as "main".
  EXPECT_EQ(*json_parse(res->body), Json({{"ok", "main"}}));
  httplib::Headers raw_headers = auth;
  // Sent as X-Mode but read by the handler as x-mode, so the lookup must not depend on letter
  // case.
  raw_headers.emplace("X-Mode", "slow");
  res = client.Post("/__ipc/raw/restart_as_administrator", raw_headers, "abc", "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(*json_parse(res->body), Json({{"ok", {{"body", "abc"}, {"mode", "slow"}}}}));
  // The entry page is served without the token (it carries none) and names its label.
  res = client.Get("/");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("__TESSMARK_WINDOW__={label:\"main\"}"), std::string::npos);
  EXPECT_NE(res->get_header_value("Content-Security-Policy").find("frame-src 'none'"), std::string::npos);
  // The entry page carries the label and is asked again each load; the scripts it names carry
  // their content's hash and may be kept.
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  const std::size_t script = res->body.find("/assets/");
  ASSERT_NE(script, std::string::npos) << res->body;
  // Cuts the path from "/assets/" up to the closing quote of the attribute, since the hashed name
  // changes with the content.
  const std::string asset = res->body.substr(script, res->body.find('"', script) - script);
  res = client.Get(asset);
  ASSERT_TRUE(res) << asset;
  EXPECT_EQ(res->status, 200) << asset;
  EXPECT_EQ(res->get_header_value("Cache-Control"), "public, max-age=31536000, immutable") << asset;
  // This name carries no hash, so a kept copy could go stale.
  res = client.Get("/tessmark-build.json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");

  // An event emitted before the page is ready arrives on its stream once it is.
  hub.emit("before-ready", Json({{"n", 1}}), "");
  ASSERT_TRUE(client.Post("/__ipc/invoke", auth, R"({"kind":"ready","role":"main"})", "application/json"));
  std::string received;
  // Returning false ends the request once the event has been seen, as the stream would otherwise
  // stay open. httplib reports that as a cancelled request, so the result is not checked.
  client.Get("/__ipc/events", auth, [&](const char* data, size_t len) {
    received.append(data, len);
    return received.find("before-ready") == std::string::npos;
  });
  EXPECT_NE(received.find(R"("payload":{"n":1})"), std::string::npos) << received;
}

}  // namespace
}  // namespace tessmark::shell
