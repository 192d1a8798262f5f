// Host checks, request bodies, stream-line parsing, the staging registry's
// limits, and the model state / load / release / listing commands against
// fake servers.
#include <gtest/gtest.h>

#include "ocr_service/answer_stream.h"
#include "ocr_service/image_staging.h"
#include "ocr_service/model_server.h"
#include "ocr_service/ocr_service.h"
#include "testing/test_app.h"

namespace tessmark::ocr_service {
namespace {

using testing::FakeServer;

// Each row gives a host as typed and either the resulting base URL or the exact error text.
TEST(ModelHost, BaseUrls) {
  struct Case {
    ServerKind kind;
    std::string host, base_or_error;
  };
  const auto O = ServerKind::kOllama;
  const auto L = ServerKind::kLlamaCpp;
  const Case cases[] = {
      {O, "http://localhost", "http://localhost:11434"},
      {L, "http://localhost", "http://localhost:8080"},
      {O, "  http://127.0.0.1:11434/ \n", "http://127.0.0.1:11434"},
      {O, "http://[::1]", "http://[::1]:11434"},
      {O, "http://localhost:80", "http://localhost"},
      {O, "https://localhost", "https://localhost"},
      {O, "http://192.168.1.20", "http://192.168.1.20"},
      {O, "HTTP://LocalHost.", "http://localhost."},
      {O, "http://127.1", "http://127.0.0.1:11434"},
      {L, "http://host.lan:9000/", "http://host.lan:9000"},
      {O, "localhost:11434", "The Ollama host must use HTTP or HTTPS"},
      {O, "ftp://localhost", "The Ollama host must use HTTP or HTTPS"},
      {O, "http://user@localhost", "The Ollama host must be an origin without credentials or a path"},
      {O, "http://localhost/v1", "The Ollama host must be an origin without credentials or a path"},
      {O, "http://localhost/?a", "The Ollama host must be an origin without credentials or a path"},
      {O, "http://localhost#x", "The Ollama host must be an origin without credentials or a path"},
      {L, "http://localhost:0", "The llama.cpp port must be between 1 and 65535"},
      {O, "http://localhost:65536", "Invalid Ollama host: invalid port number"},
      {O, "http://", "Invalid Ollama host: empty host"},
      {O, "http://[::1", "Invalid Ollama host: invalid IPv6 address"},
      {O, "http://300.1.1.1", "Invalid Ollama host: invalid IPv4 address"},
      {O, "", "Invalid Ollama host: relative URL without a base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto base = model_server_base_url(c.host, c.kind);
    // Result and error share a column, so a row that succeeds where it should fail shows the URL
    // it produced.
    EXPECT_EQ(base ? *base : base.error(), c.base_or_error);
  }
  EXPECT_TRUE(net::host_has_explicit_port("http://[::1]:9"));
  EXPECT_FALSE(net::host_has_explicit_port("http://[::1]:"));
  EXPECT_FALSE(net::host_has_explicit_port("http://localhost:/x:12"));
}

TEST(ModelRequests, Bodies) {
  // The bodies are compared as compact text, so the order of the keys is checked along with their
  // values. An empty prompt is still sent to Ollama as "".
  GenerationInput in{ServerKind::kOllama, "m", "", {"AA"}, 0, "other"};
  EXPECT_EQ(json_compact(ocr_request_options(in)),
            R"({"model":"m","prompt":"","images":["AA"],"stream":true,"keep_alive":-1})");
  in.kind = ServerKind::kLlamaCpp;
  // A bare base64 string gets a PNG data URL prefix, while an image that already is a data URL
  // keeps its own type. With an empty prompt the llama.cpp message has no text part at all.
  in.images = {"AA", "data:image/gif;base64,BB"};
  EXPECT_EQ(json_compact(ocr_request_options(in)),
            R"({"model":"m","messages":[{"role":"user","content":[)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/gif;base64,BB"}}]}],"stream":true})");
  // The prompt becomes the first content part, ahead of the images. The glm_ocr profile adds
  // temperature 0, which "other" did not.
  in.prompt = "p";
  in.ocr_profile = "glm_ocr";
  in.images = {"AA"};
  EXPECT_EQ(json_compact(ocr_request_options(in)),
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"p"},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]}],"stream":true,"temperature":0})");
}

// Covers both wire formats: Ollama sends one JSON value per line, llama.cpp sends server-sent
// events whose data lines carry JSON or [DONE].
TEST(ModelStream, ParsesLines) {
  using K = ModelStreamEvent::Kind;
  // The text is compared for failures as well, because output that arrives together with an error
  // must not be lost.
  struct Case {
    ServerKind kind;
    std::string line;
    K expect;
    std::string text, message;
  };
  const auto O = ServerKind::kOllama;
  const auto L = ServerKind::kLlamaCpp;
  // Text takes precedence over the end mark: "hi" with done set is kText, and only an empty
  // response with done gives kDone. Stopping at the length limit is a failure that keeps its text.
  // A null error is ignored. A wrong type, a repeated key or trailing characters make the line
  // kSkip, and an array is read by position. For llama.cpp the "data:" prefix is case-sensitive,
  // the space after it is optional, and finish_reason "stop" alone yields nothing.
  const Case cases[] = {
      {O, R"({"response":"hi"})", K::kText, "hi", ""},
      {O, R"({"response":"hi","done":true})", K::kText, "hi", ""},
      {O, R"({"response":"","done":true})", K::kDone, "", ""},
      {O, R"({"response":"x","done":true,"done_reason":"length"})", K::kFailed, "x", "OCR_OUTPUT_LIMIT_REACHED"},
      {O, R"({"error":"boom","response":"p"})", K::kFailed, "p", "boom"},
      {O, R"({"error":null,"response":"ok"})", K::kText, "ok", ""},
      {O, R"({"response":5})", K::kSkip, "", ""},
      {O, R"({"response":"a","response":"b"})", K::kSkip, "", ""},
      {O, R"({"response":"a"} x)", K::kSkip, "", ""},
      {O, R"(["arr",false,null,null])", K::kText, "arr", ""},
      {O, "   ", K::kSkip, "", ""},
      {L, "data: [DONE]", K::kDone, "", ""},
      {L, "data:[DONE]\r", K::kDone, "", ""},
      {L, "DATA: [DONE]", K::kSkip, "", ""},
      {L, R"(data: {"error":{"message":"m"}})", K::kFailed, "", R"({"message":"m"})"},
      {L, R"(data: {"error":null,"choices":[{"delta":{"content":"c"}}]})", K::kText, "c", ""},
      {L, R"(data: {"choices":[{"delta":{"content":"t"},"finish_reason":"length"}]})", K::kFailed, "t",
       "OCR_OUTPUT_LIMIT_REACHED"},
      {L, R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})", K::kSkip, "", ""},
      {L, "event: x", K::kSkip, "", ""},
      {L, R"(data: {"choices":)", K::kSkip, "", ""},
  };
  for (const auto& c : cases) {
    // All rows share the same three assertions, so the trace is what tells which line failed.
    SCOPED_TRACE(c.line);
    auto e = parse_model_stream(c.kind, c.line);
    EXPECT_EQ(e.kind, c.expect);
    EXPECT_EQ(e.text, c.text);
    EXPECT_EQ(e.message, c.message);
  }
}

// The number in an id comes from one counter for the whole registry, not one per request: a gets 1
// and b gets 2.
TEST(ImageStaging, LimitsAndTakes) {
  OcrImageRegistry r;
  EXPECT_EQ(r.stage("a", "x").value(), "a:1");
  EXPECT_EQ(r.stage("b", "y").value(), "b:2");
  EXPECT_EQ(r.stage("a", "").error(), "OCR image is empty");
  EXPECT_EQ(r.stage("a", std::string(kMaxStagedImageBytes + 1, 'x')).error(), "OCR image is too large");
  EXPECT_EQ(r.stage("a", "z").value(), "a:3");  // refused sizes use no number
  // A failed take must remove nothing. After a duplicate, a foreign id and a missing one, all
  // three images are still there, including a:3, which was found before a:9 was missed.
  EXPECT_EQ(r.take("a", {"a:1", "a:1"}).error(), "duplicate staged OCR image: a:1");
  EXPECT_EQ(r.take("b", {"a:1"}).error(), "staged OCR image belongs to another request");
  EXPECT_EQ(r.take("a", {"a:3", "a:9"}).error(), "staged OCR image not found: a:9");
  EXPECT_EQ(r.size(), 3u);
  // The images come back in the order asked for, not the order staged, so a:3 gives "z" ahead of
  // "x".
  EXPECT_EQ(r.take("a", {"a:3", "a:1"}).value(), (std::vector<std::string>{"z", "x"}));
  r.remove_request("b");
  EXPECT_EQ(r.size(), 0u);

  OcrImageRegistry full;
  // Fills the registry to its limit of 64 images; the next one is refused whatever its size.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(full.stage("r", "x"));
  EXPECT_EQ(full.stage("r", "x").error(), "too many staged OCR images");
  full.remove_request("r");
  // Removing a request frees its places but does not reset the counter. Unlike a refused size, a
  // refusal for lack of room has already taken its number.
  EXPECT_EQ(full.stage("r", "x").value(), "r:66");  // the refused one used up 65

  OcrImageRegistry bytes;
  const std::size_t mib = 1 << 20;
  // Several images are needed to reach the total limit, since each must also stay within the limit
  // for a single image.
  ASSERT_TRUE(bytes.stage("r", std::string(96 * mib, 'a')));
  ASSERT_TRUE(bytes.stage("r", std::string(96 * mib, 'b')));
  ASSERT_TRUE(bytes.stage("r", std::string(8 * mib, 'c')));  // 200 MiB
  // 200 + 60 = 260 MiB is over the limit of 256. The refused bytes must not be added to the total,
  // or the 56 MiB image below would not fit.
  EXPECT_EQ(bytes.stage("r", std::string(60 * mib, 'd')).error(), "too many staged OCR images");
  EXPECT_TRUE(bytes.stage("r", std::string(56 * mib, 'e')));  // exactly 256 MiB
}

// Runs the commands through the dispatcher against a local fake server, so argument parsing, HTTP
// traffic and the JSON form of the answers are tested together.
class ModelStateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelServerDeadlines d;
    // The confirmation after an unload polls up to 20 times, so a pause of 1 ms keeps the tests
    // quick.
    d.poll_pause = std::chrono::milliseconds(1);
    // Short limits make a request that gets no answer fail within half a second and not hold up
    // the test run.
    d.state_query = d.unload_check = d.unload_confirm = d.listing = d.props = std::chrono::milliseconds(500);
    app.context.manage(std::make_shared<OcrHttpClient>(d));
    ASSERT_TRUE(register_model_state_commands(app.dispatcher));
  }
  // update() overwrites existing keys, so extra can replace the default model as well as add
  // arguments such as numCtx.
  Json call(const std::string& name, const std::string& engine, const std::string& host, Json extra = Json::object()) {
    Json a{{"engine", engine}, {"host", host}, {"model", "vision"}};
    a.update(extra);
    return app.call(name, a);
  }
  testing::TestApp app;
};

TEST_F(ModelStateCommands, OllamaLoadAndRelease) {
  FakeServer s;
  // The handlers run on the server's threads while the test thread changes the same variables, so
  // this state is shared under m.
  std::mutex m;
  bool loaded = false;
  std::vector<Json> posts;
  int still_listed = 0;  // listings that keep showing the model after an unload
  int listings = 0;
  s.server.Get("/api/ps", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard l(m);
    ++listings;
    Json models = Json::array();
    // The model appears while it is loaded, or for still_listed more listings after an unload; the
    // counter goes down only once the model is no longer loaded.
    if (loaded || still_listed > 0) {
      models.push_back(Json{{"name", "vision"}});
      if (!loaded) --still_listed;
    }
    res.set_content(json_compact(Json{{"models", models}}), "application/json");
  });
  s.server.Post("/api/generate", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(m);
    Json body = Json::parse(req.body);
    posts.push_back(body);
    // Answers before loaded is touched, so a failed load leaves the server's state as it was.
    if (body["model"] == "missing") {
      res.status = 404;
      res.set_content(R"({"error":"model 'missing' not found"})", "application/json");
      return;
    }
    // Mirrors Ollama's own rule: a request without a prompt and with keep_alive -1 loads the model
    // for good, and 0 unloads it.
    loaded = body["keep_alive"] == -1;
    res.set_content(R"({"done":true})", "application/json");
  });
  s.listen();
  EXPECT_EQ(call("get_ocr_model_state", "ollama", s.url()), (Json{{"ok", {{"state", "unloaded"}, {"can_manage", true}}}}));
  // The camel-case argument numCtx must reach the server as options.num_ctx; the next assertion
  // checks the whole body.
  EXPECT_EQ(call("load_ocr_model", "ollama", s.url(), {{"numCtx", 4096}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(json_compact(posts.back()), R"({"model":"vision","stream":false,"keep_alive":-1,"options":{"num_ctx":4096}})");
  EXPECT_EQ(call("load_ocr_model", "ollama", s.url(), {{"numCtx", nullptr}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(posts.size(), 1u);  // already loaded: no request
  // A context size given to release is ignored: the body that follows has no options.
  EXPECT_EQ(call("release_ocr_model", "ollama", s.url(), {{"numCtx", 1}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(json_compact(posts.back()), R"({"model":"vision","stream":false,"keep_alive":0})");
  EXPECT_EQ(call("release_ocr_model", "ollama", s.url()), (Json{{"ok", nullptr}}));
  EXPECT_EQ(posts.size(), 2u);  // not listed: no unload request
  // A name made only of spaces counts as no model.
  EXPECT_EQ(call("release_ocr_model", "ollama", s.url(), {{"model", "  "}}), (Json{{"err", "No model selected"}}));
  // The server's own error text is appended to the status as a quoted JSON string, so the user
  // sees why the load failed.
  EXPECT_EQ(call("load_ocr_model", "ollama", s.url(), {{"model", "missing"}}),
            (Json{{"err", R"(Ollama HTTP 404 Not Found: "model 'missing' not found")"}}));
  // A server that keeps listing the model: exactly 20 confirmation listings.
  ASSERT_EQ(call("load_ocr_model", "ollama", s.url()), (Json{{"ok", nullptr}}));
  {
    std::lock_guard l(m);
    // Far more than the 20 confirmations, so the listing never clears while the command is
    // waiting. The counter of listings restarts here to leave out the calls made by earlier steps.
    still_listed = 1000;
    listings = 0;
  }
  EXPECT_EQ(call("release_ocr_model", "ollama", s.url()), (Json{{"err", "MODEL_STILL_LOADED"}}));
  EXPECT_EQ(listings, 21);  // the pre-check and 20 confirmations
}

// The fake router keeps one status string that its load and unload routes change, so the commands
// see the effect of their own requests on the next listing.
TEST_F(ModelStateCommands, LlamaRouterStatesAndListing) {
  FakeServer s;
  std::mutex m;
  // An empty value leaves the status field out altogether, as a server without router mode would.
  std::string status = "sleeping";
  std::vector<std::string> routes;
  s.server.Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard l(m);
    // The architecture under general.architecture has the wrong type. The listing at the end
    // expects a null family, so the valid second key is not used in its place.
    Json entry{{"id", "vision"}, {"meta", {{"general.architecture", 7}, {"architecture", "qwen"}}}};
    if (!status.empty()) entry["status"] = Json{{"value", status}};
    res.set_content(json_compact(Json{{"data", Json::array({entry})}}), "application/json");
  });
  s.server.Post("/models/unload", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard l(m);
    routes.push_back("unload");
    // The status must change here, since the load command relies on the listing to see that the
    // unload has worked.
    status = "unloaded";
    res.set_content(R"({"success":true})", "application/json");
  });
  s.server.Post("/models/load", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(m);
    routes.push_back("load " + req.body);
    status = "loaded";
    res.set_content(R"({"success":true})", "application/json");
  });
  s.server.Get("/props", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"model_alias":"vision","model_path":"/models/v.gguf"})", "application/json");
  });
  s.listen();
  // A sleeping model is reported as unloaded, although loading it takes the extra unload step that
  // the routes below show.
  EXPECT_EQ(call("get_ocr_model_state", "llama_cpp", s.url()), (Json{{"ok", {{"state", "unloaded"}, {"can_manage", true}}}}));
  // A sleeping model is unloaded first, then loaded.
  EXPECT_EQ(call("load_ocr_model", "llama_cpp", s.url()), (Json{{"ok", nullptr}}));
  EXPECT_EQ(routes, (std::vector<std::string>{"unload", R"(load {"model":"vision"})"}));
  {
    std::lock_guard l(m);
    status = "loading";
  }
  // Release refuses a model that is still loading and does not wait for it.
  EXPECT_EQ(call("release_ocr_model", "llama_cpp", s.url()), (Json{{"err", "MODEL_LOADING"}}));
  {
    std::lock_guard l(m);
    status = "";
  }
  // Without a status the model counts as loaded but cannot be managed, so the release after it is
  // refused.
  EXPECT_EQ(call("get_ocr_model_state", "llama_cpp", s.url()), (Json{{"ok", {{"state", "loaded"}, {"can_manage", false}}}}));
  EXPECT_EQ(call("release_ocr_model", "llama_cpp", s.url()), (Json{{"err", "LLAMA_ROUTER_REQUIRED"}}));
  // The slash after the host must not end up doubled in the request path. The model path in the
  // answer comes from /props, as the listing itself has none.
  EXPECT_EQ(app.call("check_model_server", Json{{"engine", "llama_cpp"}, {"host", s.url() + "/"}}),
            (Json{{"ok", Json::array({{{"name", "vision"}, {"family", nullptr}, {"model_path", "/models/v.gguf"}}})}}));
  // This server has no /api/tags route. Its 404 carries no error text, so the message ends after
  // the status.
  EXPECT_EQ(app.call("check_model_server", Json{{"engine", "ollama"}, {"host", s.url()}}),
            (Json{{"err", "Ollama HTTP 404 Not Found"}}));
  // Engine names are matched exactly, so a capital letter is enough to be refused.
  EXPECT_EQ(app.call("check_model_server", Json{{"engine", "Ollama"}, {"host", s.url()}}),
            (Json{{"err", "Unsupported remote OCR backend: Ollama"}}));
}

TEST_F(ModelStateCommands, OllamaListingAndUnreachableServer) {
  FakeServer s;
  // Atomic because the test thread changes it while the server's threads read it.
  std::atomic<int> mode{0};
  // Mode 0 lists two models, one of them without details; mode 1 sends null for the list; mode 2
  // sends an entry without a name.
  s.server.Get("/api/tags", [&](const httplib::Request&, httplib::Response& res) {
    if (mode == 0) res.set_content(R"({"models":[{"name":"a","details":{"family":"llama"}},{"name":"b"}]})", "application/json");
    if (mode == 1) res.set_content(R"({"models":null})", "application/json");
    if (mode == 2) res.set_content(R"({"models":[{"details":{}}]})", "application/json");
  });
  s.listen();
  EXPECT_EQ(app.call("check_model_server", Json{{"engine", "ollama"}, {"host", s.url()}}),
            (Json{{"ok", Json::array({{{"name", "a"}, {"family", "llama"}, {"model_path", nullptr}},
                                      {{"name", "b"}, {"family", nullptr}, {"model_path", nullptr}}})}}));
  mode = 1;
  // A null list counts as no models and is not an error.
  EXPECT_EQ(app.call("check_model_server", Json{{"engine", "ollama"}, {"host", s.url()}}), (Json{{"ok", Json::array()}}));
  mode = 2;
  // A name is required, so one entry without it fails the whole answer; missing details only make
  // the family null.
  EXPECT_EQ(app.call("check_model_server", Json{{"engine", "ollama"}, {"host", s.url()}}),
            (Json{{"err", "error decoding response body"}}));
  std::string gone;
  {
    // Starting a server and letting it go out of scope gives a URL whose port was free a moment
    // ago and now has no listener, so the connection fails without a fixed port number.
    FakeServer g;
    g.listen();
    gone = g.url();
  }
  // The message contains the full request URL, path included, so it depends on the port chosen for
  // this run.
  EXPECT_EQ(app.call("check_model_server", Json{{"engine", "ollama"}, {"host", gone}}),
            (Json{{"err", "Failed to connect to Ollama: error sending request for url (" + gone + "/api/tags)"}}));
}

}  // namespace
}  // namespace tessmark::ocr_service
