// Local OCR state over a fake engine (phases, locks, cancellation points,
// output shapes and size limits) and one real-engine run cancelled mid-way.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <latch>

#include "testing/text_render.h"
#include "ocr_engine/pipeline/image_ops.h"
#include "ocr_service/local_ocr.h"
#include "ocr_service/onnx_backend.h"
#include "ocr_service/resource_check.h"
#include "support/hash.h"
#include "testing/temp_dir.h"

namespace tessmark::ocr_service {
namespace {

// The error text, or "" on success.
template <class T>
std::string err_of(const std::expected<T, std::string>& r) {
  // On an unexpected success the "" fails the comparison with the wanted message, so a single
  // assertion checks both the outcome and the text.
  return r ? std::string() : r.error();
}

std::string resources_dir() { return testing::build_dir() + "/src/main/resources"; }

// The state is public because FakeEngine::run waits directly on this mutex and condition variable.
// The flag stays set, so a terminate that arrives before the wait begins still ends the run at
// once.
class FakeControl final : public RunControl {
 public:
  void terminate() override {
    // The flag changes under the same mutex the waiter holds while it tests it. Without that, a
    // notify could fall between the test and the sleep, and the run would block forever.
    std::lock_guard l(m);
    terminated = true;
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  bool terminated = false;
};

// An engine whose run answers `output`, or blocks until terminated when `block` is set.
class FakeEngine final : public LocalOcrEngine {
 public:
  LocalOcrEngineOutput output;
  bool block = false;
  std::latch* started = nullptr;
  // Stays null until a test points it at its own counter, so releases before that are not counted.
  int* releases = nullptr;  // counted outside: the engine goes with a shutdown
  void release_idle_memory() override {
    if (releases) ++*releases;
  }
  std::expected<LocalOcrEngineOutput, std::string> run(std::string_view, RunControl& control) override {
    // Signals before blocking, so a test that waits on the latch knows the run has been entered. A
    // latch of 1 allows a single run; a further one would count below zero, which is undefined
    // behaviour.
    if (started) started->count_down();
    if (block) {
      // Valid only because FakeBackend::create_run_control hands out nothing but FakeControl;
      // pairing this engine with another backend's control would break the cast.
      auto& c = static_cast<FakeControl&>(control);
      std::unique_lock l(c.m);
      c.cv.wait(l, [&] { return c.terminated; });
      // Worded like a runtime failure on purpose: the tests expect "cancelled" from recognize,
      // which shows that this text is replaced and not passed on to the caller.
      return std::unexpected("runtime error: Exiting due to terminate flag being set to true.");
    }
    return output;
  }
};

// Stands in for the runtime and counts the calls that should happen once. The engine pointer does
// not own: it points into the object given to the caller and dangles once that engine is
// destroyed, for example by a shutdown.
class FakeBackend final : public LocalOcrBackend {
 public:
  int loads = 0, environments = 0, builds = 0;
  std::string load_error;
  FakeEngine* engine = nullptr;
  std::expected<void, std::string> load_runtime(const std::string&) override {
    ++loads;
    if (!load_error.empty()) return std::unexpected(load_error);
    return {};
  }
  std::expected<std::shared_ptr<void>, std::string> obtain_environment() override {
    ++environments;
    // The environment only has to be a non-null handle here. A shared_ptr<int> converts to
    // shared_ptr<void> and still deletes the int correctly.
    return std::make_shared<int>(1);
  }
  std::expected<std::unique_ptr<LocalOcrEngine>, EngineBuildError> build_engine(const LocalOcrPaths&) override {
    ++builds;
    auto e = std::make_unique<FakeEngine>();
    // The address must be taken before the return moves ownership out of e; the object itself
    // stays where it is.
    engine = e.get();
    return e;
  }
  std::expected<std::shared_ptr<RunControl>, std::string> create_run_control() override {
    return std::make_shared<FakeControl>();
  }
};

// Even tests with the fake engine need the real files, since initialize compares digests before it
// builds anything. The check is EXPECT because ASSERT cannot be used in a function that returns a
// value; a failed lookup then yields empty paths.
LocalOcrPaths shipped_paths() {
  auto p = find_local_ocr_resources(resources_dir());
  EXPECT_TRUE(p.has_value()) << p.error();
  return p.value_or(LocalOcrPaths{});
}

// Member order matters: onnx is built from backend and state from onnx, so each must be declared
// after what it uses. Destruction runs the other way round, with the state gone before the
// backend.
struct Fixture {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<OnnxRuntimeProcess> onnx = std::make_shared<OnnxRuntimeProcess>(backend);
  LocalOcrState state{onnx};
  std::shared_ptr<OcrCancellationEntry> entry = std::make_shared<OcrCancellationEntry>();
};

TEST(LocalOcrState, PhasesAndTheOnceOnlyRuntimeLoad) {
  Fixture f;
  EXPECT_EQ(local_ocr_phase_serialize(f.state.status()),
            (Json{{"phase", "cold"}, {"model", "PP-OCRv6 Small"}, {"message", nullptr}}));
  // Set before the first initialize, because the outcome of the first load is kept and a later
  // change would have no effect.
  f.backend->load_error = "failed to load ONNX Runtime: no such library";
  for (int i = 0; i < 2; ++i) {
    auto r = f.state.initialize(shipped_paths());
    EXPECT_EQ(err_of(r), "failed to load ONNX Runtime: no such library");
    EXPECT_EQ(f.state.status().phase, LocalOcrPhase::kError);
  }
  EXPECT_EQ(f.backend->loads, 1);  // the failure is remembered for the process

  // A second fixture is needed because f's OnnxRuntimeProcess keeps its load failure. Initializing
  // g twice must build a single engine and obtain a single environment.
  Fixture g;
  ASSERT_TRUE(g.state.initialize(shipped_paths()));
  ASSERT_TRUE(g.state.initialize(shipped_paths()));
  EXPECT_EQ(g.backend->builds, 1);
  EXPECT_EQ(g.backend->environments, 1);
  EXPECT_EQ(g.state.status().phase, LocalOcrPhase::kReady);
  // Shutdown is final: the status, a new initialize and a recognition all give the same message
  // afterwards, and nothing is loaded again.
  g.state.shutdown();
  EXPECT_EQ(local_ocr_phase_serialize(g.state.status())["message"], "local OCR runtime has shut down");
  EXPECT_EQ(err_of(g.state.initialize(shipped_paths())), "local OCR runtime has shut down");
  EXPECT_EQ(err_of(g.state.recognize("x", g.entry)), "local OCR runtime has shut down");
}

TEST(LocalOcrState, DictionaryLineCountIsChecked) {
  testing::TempDir dir;
  auto paths = shipped_paths();
  // Same digest check, then the count: a dictionary we do not ship fails its digest first.
  paths.dict = dir / "dict.txt";
  // The temporary stream closes at the end of this statement, so the two lines are on disk before
  // initialize reads the file.
  std::ofstream(paths.dict) << "a\nb\n";
  Fixture f;
  auto r = f.state.initialize(paths);
  // Only the start is compared, since the rest of the message carries the digests.
  EXPECT_TRUE(err_of(r).starts_with("OCR resource checksum mismatch for " + paths.dict)) << err_of(r);
  EXPECT_EQ(count_dictionary_lines(""), 0u);
  EXPECT_EQ(count_dictionary_lines("a\nb"), 2u);
  EXPECT_EQ(count_dictionary_lines("a\nb\n"), 2u);
  EXPECT_EQ(count_dictionary_lines("a\r\n\n\nb"), 4u);
}

TEST(LocalOcrState, RecognitionChecksAndShapes) {
  Fixture f;
  // The image is not empty, so this shows the missing model being reported before any engine
  // exists.
  EXPECT_EQ(err_of(f.state.recognize("png", f.entry)), "local OCR model is not initialized");
  ASSERT_TRUE(f.state.initialize(shipped_paths()));
  EXPECT_EQ(err_of(f.state.recognize("", f.entry)), "local OCR image is empty");
  // The limit is inclusive: one byte more is refused, while exactly kMaxLocalOcrImageBytes passes
  // below. The fake engine never decodes its input, so a run of x characters will do as an image.
  EXPECT_EQ(err_of(f.state.recognize(std::string(kMaxLocalOcrImageBytes + 1, 'x'), f.entry)),
            "image is too large for local OCR");
  EXPECT_TRUE(f.state.recognize(std::string(kMaxLocalOcrImageBytes, 'x'), f.entry).has_value());

  // Valid only after initialize, which builds the engine; changes to output take effect on the
  // next run.
  FakeEngine& engine = *f.backend->engine;
  engine.output.shape = LocalOcrEngineOutput::Shape::kFull;
  // 1.5 and 8.25 are exact in binary floating point, so the quad prints without rounding tails.
  const OcrQuad quad{{{1.5f, 2}, {10, 2}, {10, 8.25f}, {1.5f, 8.25f}}};
  engine.output.boxes = {quad, quad, quad};
  engine.output.det_scores = {0.9f, 0.8f, 0.7f};
  // The joined text trims each line and drops blank ones, giving "word\n42", whereas the blocks
  // keep "  word  " as read. The low score of 0.1 does not remove "42".
  engine.output.lines = {{"  word  ", 0.95f}, {" ", 0.6f}, {"42", 0.1f}};
  auto r = f.state.recognize("png", f.entry);
  ASSERT_TRUE(r.has_value()) << r.error();
  Json j = r->to_json();
  EXPECT_EQ(j["text"], "word\n42");
  EXPECT_EQ(json_compact(j["blocks"][0]),
            R"({"text":"  word  ","text_score":0.95,"box_score":0.9,"quad":[[1.5,2.0],[10.0,2.0],[10.0,8.25],[1.5,8.25]]})");
  EXPECT_EQ(j["model"], "PP-OCRv6 Small");

  // With three boxes and three lines but no detection scores, a block could not be put together,
  // so the run must fail and name all three counts.
  engine.output.det_scores.clear();
  EXPECT_EQ(err_of(f.state.recognize("png", f.entry)),
            "local OCR output alignment error: boxes=3, lines=3, det_scores=0");
  // Starts from a default output so that boxes and lines of the previous case do not leak into the
  // next shape.
  engine.output = {};
  engine.output.shape = LocalOcrEngineOutput::Shape::kDetectionOnly;
  EXPECT_EQ(err_of(f.state.recognize("png", f.entry)), "local OCR returned no recognition text");
  engine.output.shape = LocalOcrEngineOutput::Shape::kEmpty;
  EXPECT_EQ(json_compact(f.state.recognize("png", f.entry)->to_json()["blocks"]), "[]");
  // Without detection there is no box or box score, so the block is filled with zeros and keeps
  // the same JSON fields.
  engine.output.shape = LocalOcrEngineOutput::Shape::kRecognitionOnly;
  engine.output.lines = {{"t", 0.5f}};
  EXPECT_EQ(json_compact(f.state.recognize("png", f.entry)->to_json()["blocks"][0]),
            R"({"text":"t","text_score":0.5,"box_score":0.0,"quad":[[0.0,0.0],[0.0,0.0],[0.0,0.0],[0.0,0.0]]})");
}

TEST(LocalOcrState, CancellationTerminatesARunningRecognition) {
  Fixture f;
  ASSERT_TRUE(f.state.initialize(shipped_paths()));
  std::latch started(1);
  f.backend->engine->block = true;
  f.backend->engine->started = &started;
  // std::launch::async is required: a deferred task would start only at get(), and the wait on the
  // latch below would never return.
  auto running = std::async(std::launch::async, [&] { return f.state.recognize("png", f.entry); });
  // Cancelling before the engine is entered would test the early check and not the termination of
  // a running call.
  started.wait();
  f.entry->cancel();
  auto r = running.get();
  EXPECT_EQ(err_of(r), "cancelled");
  // A later request under the same (cancelled) entry never reaches the engine.
  f.backend->engine->started = nullptr;
  // The latch pointer is cleared first because the latch is already at zero, and another
  // count_down on it would be undefined behaviour.
  EXPECT_EQ(err_of(f.state.recognize("png", f.entry)), "cancelled");
}

TEST(LocalOcrState, IdleMemoryIsFreedOnlyOnceTheEngineWasLeftAlone) {
  auto backend = std::make_shared<FakeBackend>();
  // Held through a shared_ptr so the test can drop the state while a job for it is still in its
  // hands.
  auto state = std::make_shared<LocalOcrState>(std::make_shared<OnnxRuntimeProcess>(backend));
  std::vector<std::function<void()>> jobs;
  // Replaces the timer with a list, so the test decides when each job runs and no real time
  // passes. It is set before initialize because loading the models already arms the first job.
  state->set_idle_timer([&](std::chrono::milliseconds delay, std::function<void()> job) {
    EXPECT_EQ(delay, LocalOcrState::kIdleRelease);
    jobs.push_back(std::move(job));
  });
  auto entry = std::make_shared<OcrCancellationEntry>();
  ASSERT_TRUE(state->initialize(shipped_paths()));
  ASSERT_EQ(jobs.size(), 1u);  // the loaded models' start-up buffers
  FakeEngine& engine = *backend->engine;
  int releases = 0;
  engine.releases = &releases;
  ASSERT_TRUE(state->recognize("png", entry));
  ASSERT_TRUE(state->recognize("png", entry));
  // One job comes from initialize and one from each of the two recognitions.
  ASSERT_EQ(jobs.size(), 3u);
  // Jobs armed before a later use do nothing; the last one frees.
  jobs[0]();
  jobs[1]();
  EXPECT_EQ(releases, 0);
  jobs[2]();
  EXPECT_EQ(releases, 1);
  jobs[2]();
  EXPECT_EQ(releases, 2);  // harmless when it runs again

  // A run that still holds the engine when the time is up keeps it; its own end arms anew.
  std::latch started(1);
  engine.block = true;
  engine.started = &started;
  auto running = std::async(std::launch::async, [&] { return state->recognize("png", entry); });
  started.wait();
  // The blocked run ends only after the cancel further down, on this same thread, so this call
  // must give up at once; waiting for the engine would hang the test.
  state->release_if_idle(3);
  EXPECT_EQ(releases, 2);
  entry->cancel();
  EXPECT_EQ(err_of(running.get()), "cancelled");
  // A cancelled run arms a job like a successful one, otherwise the memory it used would stay
  // allocated until the next request.
  ASSERT_EQ(jobs.size(), 4u);
  jobs[3]();
  EXPECT_EQ(releases, 3);

  // After shutdown, and once the state is gone, a late job touches nothing.
  state->shutdown();
  jobs[3]();
  EXPECT_EQ(releases, 3);
  // The job is run once more without an assertion: it must cope with a state that no longer
  // exists.
  state.reset();
  jobs[3]();
}

// The shipped engine, its run stopped through ONNX Runtime's terminate flag as soon as it starts.
TEST(LocalOcrState, RealEngineRunIsTerminatedByCancel) {
  // Forwards every call to the real backend and adds a delayed cancel when a run control is
  // created, the last backend call before the run that a test can hook into.
  class SignallingBackend final : public LocalOcrBackend {
   public:
    std::shared_ptr<LocalOcrBackend> real = make_onnx_backend();
    std::shared_ptr<OcrCancellationEntry> cancel_on_start;
    std::expected<void, std::string> load_runtime(const std::string& p) override { return real->load_runtime(p); }
    std::expected<std::shared_ptr<void>, std::string> obtain_environment() override {
      return real->obtain_environment();
    }
    std::expected<std::unique_ptr<LocalOcrEngine>, EngineBuildError> build_engine(const LocalOcrPaths& p) override {
      return real->build_engine(p);
    }
    std::expected<std::shared_ptr<RunControl>, std::string> create_run_control() override {
      auto control = real->create_run_control();
      // Cancel from another thread while the run is under way.
      if (control && cancel_on_start) {
        // The thread is detached, so it captures the shared_ptr by value; the entry then lives
        // until cancel() returns, even if the test has already cleared cancel_on_start.
        std::thread([entry = cancel_on_start] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          entry->cancel();
        }).detach();
      }
      return control;
    }
  };
  auto backend = std::make_shared<SignallingBackend>();
  LocalOcrState state(std::make_shared<OnnxRuntimeProcess>(backend));
  ASSERT_TRUE(state.initialize(shipped_paths()));
  std::vector<ocr_engine::testing::TextLine> lines;
  for (int i = 0; i < 20; ++i) lines.push_back({"Line number " + std::to_string(i) + " of a long page", 20, 10.0 + 38 * i, 28});
  auto png = ocr_engine::testing::render_png({1280, 800, lines});
  std::string bytes(png.begin(), png.end());
  auto entry = std::make_shared<OcrCancellationEntry>();
  backend->cancel_on_start = entry;
  EXPECT_EQ(err_of(state.recognize(bytes, entry)), "cancelled");
  // The engine is still usable afterwards.
  backend->cancel_on_start = nullptr;
  auto small = ocr_engine::testing::render_png({640, 120, {{"Still working 7", 20, 40, 32}}});
  // A cancelled entry stays cancelled, so the follow-up request needs its own.
  auto fresh = std::make_shared<OcrCancellationEntry>();
  auto ok = state.recognize(std::string(small.begin(), small.end()), fresh);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->blocks.size(), 1u);
}

// Pixels handed over with an image's bytes are read exactly as the bytes decoded by the
// engine would be: the same text, scores and boxes. Pixels that do not fill their size are
// not used; the bytes are decoded instead.
TEST(LocalOcrState, HandedOverPixelsReadTheSameAsTheDecodedImage) {
  LocalOcrState state(std::make_shared<OnnxRuntimeProcess>(make_onnx_backend()));
  ASSERT_TRUE(state.initialize(shipped_paths()));
  auto png = ocr_engine::testing::render_png(
      {1280, 800, {{"Quarterly invoice 4711", 40, 60, 30}, {"Payment due within thirty days", 40, 140, 26}}});
  const std::string bytes(png.begin(), png.end());
  auto decoded = ocr_engine::ocr_load_image_oriented(png);
  ASSERT_TRUE(decoded.has_value());
  // Cuts drop bytes off the end while width and height stay the same. A drop of 3 removes exactly
  // one BGR pixel, the smallest shortfall in whole pixels.
  auto pixels = [&](std::size_t drop) {
    LocalOcrPixels p{static_cast<std::uint32_t>(decoded->width), static_cast<std::uint32_t>(decoded->height),
                     ocr_engine::bgr_bytes(*decoded)};
    p.bgr.resize(p.bgr.size() - drop);
    return p;
  };
  auto from_bytes = state.recognize(bytes, std::make_shared<OcrCancellationEntry>());
  ASSERT_TRUE(from_bytes.has_value()) << from_bytes.error();
  ASSERT_EQ(from_bytes->blocks.size(), 2u);
  for (std::size_t drop : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(drop);
    auto handed = state.recognize(bytes, std::make_shared<OcrCancellationEntry>(), pixels(drop));
    ASSERT_TRUE(handed.has_value()) << handed.error();
    EXPECT_EQ(handed->text, from_bytes->text);
    // Comparing the JSON covers text, both scores and all quad corners of every block in one step.
    EXPECT_EQ(handed->to_json()["blocks"], from_bytes->to_json()["blocks"]);
  }
}

TEST(ResourceCheck, DigestsAndTexts) {
  testing::TempDir dir;
  const std::string empty = dir / "empty";
  std::ofstream(empty) << "";
  const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_TRUE(verify_ocr_resource_checksum(empty, kEmptySha));
  // The comparison is exact and the computed digest is lower case, so the same digest in capitals
  // is a mismatch. The message shows both forms.
  std::string upper = kEmptySha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(err_of(verify_ocr_resource_checksum(empty, upper)),
            "OCR resource checksum mismatch for " + empty + " (expected " + upper + ", got " + kEmptySha + ")");
  EXPECT_EQ(err_of(verify_ocr_resource_checksum(dir / "none", kEmptySha)),
            "missing OCR resource " + (dir / "none") + ": No such file or directory");
  // A file of exactly two 64 KiB reads hashes as one piece.
  const std::string block = dir / "block";
  std::string data(131072, '\0');
  // The values repeat every 256 bytes and cover each byte value, including zero and the newline;
  // that is why the file is written in binary mode.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::ofstream(block, std::ios::binary) << data;
  EXPECT_TRUE(verify_ocr_resource_checksum(block, sha256_hex(data)));
  // The shipped files match the manifest.
  auto p = shipped_paths();
  EXPECT_TRUE(verify_ocr_resource_checksum(p.det, kDetModel.sha256));
  EXPECT_TRUE(verify_ocr_resource_checksum(p.library, kOnnxRuntime.sha256));
}

}  // namespace
}  // namespace tessmark::ocr_service
