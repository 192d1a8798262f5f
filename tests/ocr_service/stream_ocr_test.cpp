// stream_ocr against fake Ollama and llama.cpp servers on 127.0.0.1: pieces
// reach the channel in order, cancellation stops the stream, and broken,
// garbled or silent servers end with their error within the deadlines.
#include <gtest/gtest.h>

#include "ocr_service/cancellation.h"
#include "ocr_service/ocr_service.h"
#include "ocr_service/image_staging.h"
#include "support/text.h"
#include "testing/test_app.h"

namespace tessmark::ocr_service {
namespace {

using testing::FakeServer;
using testing::TestApp;

// Runs the stream_ocr command end to end against a FakeServer whose routes each test sets up for
// itself before listen(). SetUp puts the services into app.context and registers the commands;
// args() builds a valid request for a test to alter, and the serve_ helpers answer the model-state
// query that precedes the generation request. app.start() returns a recorder: wait() gives the
// final answer, and chunk_texts() then reads the pieces that came over the channel. app.call() is
// used where only the final answer matters.
class StreamOcrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelServerDeadlines d;
    // Short for the silent server below, yet long enough for one that answers on a loaded
    // 2-core machine (400 ms was missed there).
    d.state_query = std::chrono::milliseconds(1500);
    d.connect = std::chrono::milliseconds(1000);
    // Services are held by type, so a test reaches the same instances later through
    // app.context.state<T>().
    app.context.manage(std::make_shared<OcrHttpClient>(d));
    app.context.manage(std::make_shared<OcrCancellationRegistry>());
    app.context.manage(std::make_shared<OcrImageRegistry>());
    app.context.manage(std::make_shared<CaptureSessionLeases>());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without the
    // commands.
    ASSERT_TRUE(register_remote_ocr_commands(app.dispatcher));
  }

  // The request already carries one inline image, so a case about missing images has to replace
  // "images" with an empty array. The default id "r-1" must match the header used when images are
  // staged for the request.
  Json args(const std::string& engine, const std::string& host, std::string request_id = "r-1") {
    return Json{{"requestId", request_id}, {"engine", engine},       {"host", host},
                {"model", "vision"},       {"prompt", "read it"},    {"images", Json::array({"QUJD"})}};
  }

  // Ollama state route listing `model` as loaded.
  void serve_ollama_ps(FakeServer& s, std::string model = "vision") {
    // The model name is captured by value because the route is called long after this helper has
    // returned.
    s.server.Get("/api/ps", [model](const httplib::Request&, httplib::Response& res) {
      res.set_content(json_compact(Json{{"models", Json::array({Json{{"name", model}}})}}), "application/json");
    });
  }
  // A null status leaves the key out of the entry altogether, which is a different answer from any
  // status value.
  void serve_llama_models(FakeServer& s, Json status = Json{{"value", "loaded"}}) {
    s.server.Get("/v1/models", [status](const httplib::Request&, httplib::Response& res) {
      Json entry{{"id", "vision"}};
      if (!status.is_null()) entry["status"] = status;
      res.set_content(json_compact(Json{{"data", Json::array({entry})}}), "application/json");
    });
  }

  // Also checks that nothing but chunks went over the channel; the final answer comes from wait()
  // and is not among these messages.
  std::vector<std::string> chunk_texts(testing::Recorder& rec) {
    std::vector<std::string> out;
    for (const auto& m : rec.messages()) {
      EXPECT_EQ(m["channel"], "onEvent");
      EXPECT_EQ(m["message"]["kind"], "chunk");
      out.push_back(m["message"]["text"].get<std::string>());
    }
    return out;
  }

  // gtest builds a new fixture for each test, so the registries start empty and request ids may
  // repeat between tests.
  TestApp app;
};

TEST_F(StreamOcrTest, OllamaPiecesReachTheChannelInOrderAndTheBodyIsExact) {
  FakeServer s;
  serve_ollama_ps(s);
  // The handler fills these two on a server thread; they are read only after wait() has returned,
  // when the request is over.
  Json seen_body;
  std::string seen_query;
  s.server.Post("/api/generate", [&](const httplib::Request& req, httplib::Response& res) {
    seen_body = Json::parse(req.body);
    seen_query = req.get_param_value("autoload");
    // Lines split across writes, one inside a multi-byte character.
    std::vector<std::string> parts = {"{\"response\":\"Hel", "lo \"}\n{\"response\":\"w\xC3",
                                      "\xB6rld\"}\r\n\n", "{\"response\":\"!\",\"done\":true}\n",
                                      "{\"response\":\"ignored?\"}"};
    // The provider runs after the handler has returned, so it needs its own copy of the parts.
    res.set_chunked_content_provider("application/x-ndjson", [parts](size_t, httplib::DataSink& sink) {
      for (const auto& p : parts) {
        sink.write(p.data(), p.size());
        // The pause makes it likelier that the client sees the parts as separate reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      sink.done();
      return true;
    });
  });
  s.listen();
  Json a = args("ollama", s.url());
  // Comes back in the expected body as options.num_ctx.
  a["numCtx"] = 8192;
  a["ocrProfile"] = "glm_ocr";
  auto rec = app.start("stream_ocr", a);
  Json answer = rec->wait();
  // "done" with text still yields that text; the body's last line (no LF) is parsed too.
  EXPECT_EQ(answer, (Json{{"ok", "Hello w\xC3\xB6rld!ignored?"}}));
  // One chunk for each line with text, not for each write: five writes give four chunks, and the
  // blank line gives none.
  EXPECT_EQ(chunk_texts(*rec), (std::vector<std::string>{"Hello ", "w\xC3\xB6rld", "!", "ignored?"}));
  EXPECT_EQ(seen_query, "false");
  // Comparing text instead of Json values makes the order of the keys count as well.
  EXPECT_EQ(json_compact(seen_body),
            R"({"model":"vision","prompt":"read it","images":["QUJD"],"stream":true,"keep_alive":-1,)"
            R"("options":{"num_ctx":8192,"temperature":0}})");
}

// Only A and B may come out of this body. The comment and event lines are passed over, and a data
// line counts with spaces around it and none after its colon. The empty delta, the upper-case
// field name, the JSON that breaks off and the line after [DONE] add no text and cause no error.
TEST_F(StreamOcrTest, LlamaSsePiecesEndAtDoneAndStagedImagesBecomeDataUrls) {
  FakeServer s;
  serve_llama_models(s);
  Json seen_body;
  s.server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    seen_body = Json::parse(req.body);
    std::string body =
        ": comment\r\n\r\nevent: message\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"A\"}}]}\n\n"
        "  data:{\"choices\":[{\"delta\":{\"content\":\"B\"},\"finish_reason\":null}]}  \n\n"
        "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n"
        "DATA: {\"choices\":[{\"delta\":{\"content\":\"upper\"}}]}\n"
        "data: {\"choices\":[{\"delta\":\n"
        "data:[DONE]\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"after done\"}}]}\n";
    res.set_content(body, "text/event-stream");
  });
  s.listen();
  // Stage a PNG and a one-byte file under the request.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  Json staged1 = app.call("stage_ocr_image", commands::Bytes{png}, {{"x-ocr-request-id", "r-1"}});
  Json staged2 = app.call("stage_ocr_image", commands::Bytes{"x"}, {{"x-ocr-request-id", "r-1"}});
  ASSERT_TRUE(staged1.contains("ok")) << staged1;
  Json a = args("llama_cpp", s.url());
  // The prefix check is case-sensitive: "DATA:x" is not taken for a data URL but treated as bare
  // base64 and given a prefix of its own.
  a["images"] = Json::array({"data:image/jpeg;base64,AAAA", "DATA:x"});
  // Reversed against the staging order, so the checks below show that the order of imageIds
  // decides.
  a["imageIds"] = Json::array({staged2["ok"], staged1["ok"]});
  a["ocrProfile"] = "hunyuan_ocr";
  auto rec = app.start("stream_ocr", a);
  EXPECT_EQ(rec->wait(), (Json{{"ok", "AB"}}));
  EXPECT_EQ(chunk_texts(*rec), (std::vector<std::string>{"A", "B"}));
  const Json& content = seen_body["messages"][0]["content"];
  // Two inline images, two staged ones and the prompt make five; a fatal check, as the indexes
  // below rely on it.
  ASSERT_EQ(content.size(), 5u) << seen_body;
  EXPECT_EQ(content[0]["image_url"]["url"], "data:image/jpeg;base64,AAAA");
  EXPECT_EQ(content[1]["image_url"]["url"], "data:image/png;base64,DATA:x");
  // The single byte "x" is no PNG, yet it is labelled image/png all the same.
  EXPECT_EQ(content[2]["image_url"]["url"], "data:image/png;base64," + base64_encode("x"));
  EXPECT_EQ(content[3]["image_url"]["url"], "data:image/png;base64," + base64_encode(png));
  EXPECT_EQ(content[4], (Json{{"type", "text"}, {"text", "read it"}}));  // images first for this profile
  EXPECT_EQ(seen_body["temperature"], 0);
  // The staged images were taken.
  EXPECT_EQ(app.context.state<OcrImageRegistry>().size(), 0u);
}

TEST_F(StreamOcrTest, StreamErrorsAndOutputLimit) {
  FakeServer s;
  serve_ollama_ps(s);
  // Selects the reply for each request; atomic because the test thread sets it while the handler
  // reads it on a server thread.
  std::atomic<int> which{0};
  s.server.Post("/api/generate", [&](const httplib::Request&, httplib::Response& res) {
    if (which == 0) {
      // The reason "length" turns a finished stream into an error, but only after the text of that
      // same line has been delivered.
      res.set_content("{\"response\":\"a\"}\n{\"response\":\"b\",\"done\":true,\"done_reason\":\"length\"}\n",
                      "application/x-ndjson");
    } else if (which == 1) {
      // An error line in the middle of the stream ends it, although the HTTP status is a success.
      res.set_content("{\"response\":\"a\"}\n{\"error\":{\"code\":7,\"why\":\"x\"}}\n{\"response\":\"z\"}\n",
                      "application/x-ndjson");
    } else {
      res.status = 404;
    }
  });
  s.listen();
  auto rec = app.start("stream_ocr", args("ollama", s.url(), "a"));
  EXPECT_EQ(rec->wait(), (Json{{"err", "OCR_OUTPUT_LIMIT_REACHED"}}));
  EXPECT_EQ(chunk_texts(*rec), (std::vector<std::string>{"a", "b"}));
  which = 1;
  rec = app.start("stream_ocr", args("ollama", s.url(), "b"));
  // An error that is an object is reported as its compact JSON text.
  EXPECT_EQ(rec->wait(), (Json{{"err", R"({"code":7,"why":"x"})"}}));
  which = 2;
  // The body follows the colon; it is empty here, which leaves the trailing space.
  EXPECT_EQ(app.call("stream_ocr", args("ollama", s.url(), "c")), (Json{{"err", "Ollama error (404 Not Found): "}}));
}

TEST_F(StreamOcrTest, CancelStopsARunningStreamAndLaterUsesOfTheId) {
  FakeServer s;
  serve_ollama_ps(s);
  s.server.Post("/api/generate", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", [&](size_t, httplib::DataSink& sink) {
      std::string first = "{\"response\":\"first\"}\n";
      // One whole line, so that the client has a piece to deliver before the server goes quiet.
      sink.write(first.data(), first.size());
      s.idle();  // then nothing more until the test ends
      return false;
    });
  });
  s.listen();
  auto rec = app.start("stream_ocr", args("ollama", s.url(), "job"));
  // Waiting for the first piece makes sure the cancellation hits a stream that is already being
  // read, not one still starting.
  ASSERT_TRUE(rec->wait_messages(1));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(app.call("cancel_ocr", Json{{"requestId", "job"}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(rec->wait(), (Json{{"err", "cancelled"}}));
  // The server sends nothing more, so only the cancellation can end the stream this soon.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // The cancellation stays in force for the id until it is finished.
  EXPECT_EQ(app.call("stream_ocr", args("ollama", s.url(), "job")), (Json{{"err", "cancelled"}}));
  EXPECT_EQ(app.call("finish_ocr_request", Json{{"requestId", "job"}}), (Json{{"ok", nullptr}}));
  // Finishing removes the id from the registry, so cancelled ids do not pile up.
  EXPECT_FALSE(app.context.state<OcrCancellationRegistry>().contains("job"));
}

// Here the server holds back even the status line, so the cancellation has to interrupt the wait
// for the response itself rather than a read of its body.
TEST_F(StreamOcrTest, CancelWhileWaitingForTheHead) {
  FakeServer s;
  serve_ollama_ps(s);
  std::atomic<bool> reached{false};
  s.server.Post("/api/generate", [&](const httplib::Request&, httplib::Response& res) {
    // Set before idling: the test cancels only once the generation request has arrived, otherwise
    // it could hit the earlier state query.
    reached = true;
    s.idle();
    res.set_content("", "text/plain");
  });
  s.listen();
  auto rec = app.start("stream_ocr", args("ollama", s.url(), "slow"));
  while (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  app.call("cancel_ocr", Json{{"requestId", "slow"}});
  EXPECT_EQ(rec->wait(std::chrono::seconds(3)), (Json{{"err", "cancelled"}}));
}

TEST_F(StreamOcrTest, BrokenGarbledAndSilentServers) {
  FakeServer s;
  // Switches the state route between requests; mode 0 lists the model, so only that first request
  // gets as far as /api/generate.
  std::atomic<int> ps_mode{0};
  s.server.Get("/api/ps", [&](const httplib::Request&, httplib::Response& res) {
    if (ps_mode == 1) {
      res.set_content("<html>not json</html>", "text/html");
    } else if (ps_mode == 2) {
      s.idle();  // never answers within the deadline
    } else if (ps_mode == 3) {
      res.set_content(R"({"models":[{"name":"vision:latest"}]})", "application/json");
    } else {
      res.set_content(R"({"models":[{"name":"vision"}]})", "application/json");
    }
  });
  s.server.Post("/api/generate", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", [](size_t, httplib::DataSink& sink) {
      // One good line, one complete line that is not JSON, and one cut off by the closing
      // connection.
      std::string part = "{\"response\":\"part\"}\nnot json at all\n{\"respo";
      sink.write(part.data(), part.size());
      return false;  // the connection closes before the body ends
    });
  });
  s.listen();
  auto rec = app.start("stream_ocr", args("ollama", s.url(), "mid"));
  Json answer = rec->wait();
  ASSERT_TRUE(answer.contains("err")) << answer;
  // Only the start of the message is fixed; what follows it is left open.
  EXPECT_TRUE(answer["err"].get<std::string>().starts_with("request or response body error")) << answer;
  // The garbled line is skipped without ending the stream, and the cut-off line yields no chunk.
  EXPECT_EQ(chunk_texts(*rec), (std::vector<std::string>{"part"}));

  ps_mode = 1;
  EXPECT_EQ(app.call("stream_ocr", args("ollama", s.url(), "g")), (Json{{"err", "error decoding response body"}}));
  ps_mode = 2;
  const auto t0 = std::chrono::steady_clock::now();
  // A deadline that runs out on the state query gives the same message as a refused connection in
  // NoServerListening.
  EXPECT_EQ(app.call("stream_ocr", args("ollama", s.url(), "q")),
            (Json{{"err", "error sending request for url (" + s.url() + "/api/ps)"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  ps_mode = 3;  // listed only with a tag
  EXPECT_EQ(app.call("stream_ocr", args("ollama", s.url(), "t")), (Json{{"err", "MODEL_NOT_LOADED"}}));
}

TEST_F(StreamOcrTest, NoServerListening) {
  // A port that was just free: nothing accepts connections there.
  std::string url;
  {
    // The probe's destruction at the end of this block frees the port; its URL is kept for the
    // request below.
    FakeServer probe;
    probe.listen();
    url = probe.url();
  }
  Json answer = app.call("stream_ocr", args("ollama", url, "n"));
  // The URL names /api/ps because the state query comes first, so the generation route is not
  // tried.
  EXPECT_EQ(answer, (Json{{"err", "error sending request for url (" + url + "/api/ps)"}}));
}

TEST_F(StreamOcrTest, LlamaStatesAndServerErrors) {
  FakeServer s;
  std::atomic<int> mode{0};
  s.server.Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    Json entry{{"id", "vision"}};
    if (mode == 0) entry["status"] = Json{{"value", "sleeping"}};
    // This entry has no status either, so the id alone makes the difference from mode 1.
    if (mode == 2) entry["id"] = "other";
    res.set_content(json_compact(Json{{"data", Json::array({entry})}}), "application/json");
  });
  s.server.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    // An error that is a string is passed on without quotes, unlike the object in
    // StreamErrorsAndOutputLimit.
    res.set_content("data: {\"error\":\"context too long\"}\n", "text/event-stream");
  });
  s.listen();
  EXPECT_EQ(app.call("stream_ocr", args("llama_cpp", s.url(), "1")), (Json{{"err", "MODEL_NOT_LOADED"}}));
  mode = 1;  // no status: a server without a router counts as loaded
  EXPECT_EQ(app.call("stream_ocr", args("llama_cpp", s.url(), "2")), (Json{{"err", "context too long"}}));
  mode = 2;
  // A model missing from the list has its own message here, while Ollama reports MODEL_NOT_LOADED
  // when the exact name is not listed.
  EXPECT_EQ(app.call("stream_ocr", args("llama_cpp", s.url(), "3")),
            (Json{{"err", "Model is no longer available on this server"}}));
}

TEST_F(StreamOcrTest, ArgumentAndRequestFailures) {
  struct Case {
    Json patch;
    std::string error;
  };
  // Each patch breaks one thing in a valid request. Engine names must match exactly, including
  // case, and an unknown staged id fails even though the inline image from args() is still there.
  const std::vector<Case> cases = {
      {{{"engine", "Ollama"}}, "Unsupported remote OCR backend: Ollama"},
      {{{"engine", "llama.cpp"}}, "Unsupported remote OCR backend: llama.cpp"},
      {{{"images", Json::array()}}, "OCR request contains no images"},
      {{{"images", Json::array()}, {"imageIds", Json::array()}}, "OCR request contains no images"},
      {{{"imageIds", Json::array({"r-1:999"})}}, "staged OCR image not found: r-1:999"},
      {{{"host", "localhost:11434"}}, "The Ollama host must use HTTP or HTTPS"},
      {{{"host", "http://localhost/v1"}}, "The Ollama host must be an origin without credentials or a path"},
      {{{"host", "http://localhost:0"}}, "The Ollama port must be between 1 and 65535"},
      {{{"host", "nothing"}}, "Invalid Ollama host: relative URL without a base"},
  };
  for (const auto& c : cases) {
    // No server is started in this test; the expected messages come from the checks on the
    // arguments, not from a failed connection.
    Json a = args("ollama", "http://127.0.0.1:9");
    // update() replaces whole top-level values, so an empty "images" array really removes the
    // default image.
    a.update(c.patch);
    SCOPED_TRACE(json_compact(a));
    EXPECT_EQ(app.call("stream_ocr", a), (Json{{"err", c.error}}));
  }
  // A negative number, a fraction and 2^32, which is one more than an unsigned 32-bit integer can
  // hold.
  for (Json bad : {Json(-1), Json(2.5), Json(4294967296ull)}) {
    Json a = args("ollama", "http://127.0.0.1:9");
    a["numCtx"] = bad;
    Json answer = app.call("stream_ocr", a);
    ASSERT_TRUE(answer.contains("err"));
    EXPECT_TRUE(answer["err"].get<std::string>().starts_with("invalid args `numCtx` for command `stream_ocr`"))
        << answer;
  }
  // Several keys are missing, but the message names just one, engine.
  EXPECT_EQ(app.call("stream_ocr", Json{{"requestId", "x"}}),
            (Json{{"err", "command stream_ocr missing required key engine"}}));
}

}  // namespace
}  // namespace tessmark::ocr_service
