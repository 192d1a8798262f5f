// A confirmed capture run by the real session loop over a desktop whose page scrolls when
// the wheel turns: automatic scrolling to the end, finish and the stored image; pause,
// resume and cancel with nothing kept.
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "capture_diagnostics/capture_diagnostics.h"
#include "capture_diagnostics/capture_line.h"
#include "image_codec/image_codec.h"
#include "scroll_capture/session_fixture.h"
#include "scroll_capture/session_state.h"
#include "scroll_capture/synthetic_page.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"
#include "testing/temp_dir.h"

namespace tessmark::scroll_capture {
namespace {

using namespace std::chrono_literals;
using testing::Rgba;

// One display showing a viewport over a tall page; the wheel scrolls it.
class ScrollingDesktop final : public platform::Screen, public platform::Pointer {
 public:
  // The page is kept by reference and not copied, so it has to outlive every grab.
  ScrollingDesktop(const Rgba& page, std::uint32_t view_height, std::uint32_t rows_per_notch)
      : page_(page), view_height_(view_height), rows_per_notch_(rows_per_notch) {}

  Result<std::vector<platform::Display>> displays() override {
    return std::vector<platform::Display>{{"x11:one", 0, 0, page_.width, view_height_, 1.0, "ONE", true}};
  }
  Result<platform::Image> grab(const platform::DisplayRegion& r) override {
    // Held for the whole copy, so a scroll from the test's thread cannot leave one image with rows
    // from two positions.
    std::lock_guard l(mutex_);
    platform::Image out{r.width, r.height, {}};
    for (std::uint32_t y = 0; y < r.height; ++y) {
      // The region is relative to the viewport, so top_ shifts it down the page: at top_ 120, row
      // 0 of a region with y 0 is page row 120. Nothing is clipped here; the region must lie
      // inside the viewport. Pixels are four bytes each.
      const std::uint8_t* row = page_.row(top_ + r.y + y) + std::size_t(r.x) * 4;
      out.rgba.insert(out.rgba.end(), row, row + std::size_t(r.width) * 4);
    }
    return out;
  }
  Result<void> wheel_down(std::int32_t, std::int32_t, std::uint32_t notches) override {
    std::lock_guard l(mutex_);
    // Counted even when the page is already at its end and does not move.
    notches_ += notches;
    // Stops where the viewport's bottom meets the page's. With 2000 rows, a view of 360 and 140
    // rows per notch, eleven notches reach 1540 and the twelfth is cut from 1680 to 1640, so the
    // last step is only 100 rows.
    top_ = std::min(top_ + notches * rows_per_notch_, page_.height - view_height_);
    return {};
  }
  // Moves the page as a user would, without touching the notch count; a test can therefore tell
  // its own scrolling from the loop's. The position is not clamped: callers must stay at or below
  // page height minus view height, 1640 here.
  void scroll_to(std::uint32_t top) {
    std::lock_guard l(mutex_);
    top_ = top;
  }
  std::uint32_t notches() {
    std::lock_guard l(mutex_);
    return notches_;
  }

 private:
  std::mutex mutex_;
  const Rgba& page_;
  std::uint32_t view_height_, rows_per_notch_;
  std::uint32_t top_ = 0, notches_ = 0;
};

class SessionLoopTest : public ScrollSessionTest {
 protected:
  static constexpr std::uint32_t kWidth = 400, kView = 360;

  // The page is declared before the desktop because the desktop is built on a reference to it. One
  // object then serves as both screen and pointer, so a turn of the wheel changes what the next
  // grab shows.
  SessionLoopTest() : page(testing::make_page(kWidth, 2000, 17)), desktop(std::make_shared<ScrollingDesktop>(page, kView, 140)) {
    manager->screen = desktop;
    manager->pointer = desktop;
    app.set_data_dir(home.path());
    auto opened = storage::open_record_store(home.path(), {});
    EXPECT_TRUE(opened.has_value());
    if (opened) app.manage(*opened);
  }
  ~SessionLoopTest() override {
    // A failed ASSERT leaves the test early with the loop still running, and destroying a joinable
    // std::thread ends the whole process. The flag asks the loop to stop; the lock is released
    // before the join so that the loop can still take it on its way out.
    if (loop.joinable()) {
      {
        std::lock_guard l(manager->mutex);
        if (manager->session) manager->session->signals->cancelled = true;
      }
      loop.join();
    }
  }

  // A session as a region confirmation leaves it: region over the whole display.
  void confirm(bool auto_scroll) {
    // Comes before the lock below because install() takes the same mutex itself.
    install(ScrollCapturePhase::kReady, 5);
    std::lock_guard l(manager->mutex);
    ScrollCaptureSession& s = *manager->session;
    s.display = {"x11:one", 0, 0, kWidth, kView, 1.0, "ONE", true};
    s.region = ScrollCaptureRegion{0, 0, kWidth, kView};
    s.signals->auto_scroll = auto_scroll;
    s.signals->interval_ms = 100;
  }
  void run() {
    // The id has to match the one install() gives the session; confirm() must have run first.
    loop = std::thread([this] { scroll_capture_run_session(app, manager, "scroll-1-1"); });
  }
  // Read afresh for each command, since the loop may have raised the revision since the last one.
  std::uint64_t revision() { return session().revision; }

  tessmark::testing::TempDir home;
  Rgba page;
  std::shared_ptr<ScrollingDesktop> desktop;
  std::thread loop;
};

TEST_F(SessionLoopTest, AutomaticCaptureToTheEndIsStoredWhole) {
  confirm(true);
  run();
  // At the end of the page the wheel moves nothing: the capture pauses and says why.
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) {
    // Both the phase and the detail are required, so a pause for another reason does not pass for
    // the end of the page.
    return s.phase == ScrollCapturePhase::kPaused && s.error && s.error->detail == "automatic_scroll_no_motion";
  }));
  EXPECT_TRUE(session().error->recoverable);
  EXPECT_TRUE(session().error->can_save_partial);
  // The first frame's 360 rows plus the 1640 scrolled give all 2000.
  EXPECT_EQ(session().captured_height, page.height);
  ASSERT_TRUE(call("scroll_capture_finish", control(revision())).contains("ok"));
  // Relies on the order of the enum: kPartial also satisfies this comparison, so the exact phase
  // is asserted after the wait.
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return s.phase >= ScrollCapturePhase::kCompleted; }));
  // After the join the loop's thread can add no more events, which is why events.back() is read
  // below without the lock.
  loop.join();
  const ScrollCaptureSession s = session();
  ASSERT_EQ(s.phase, ScrollCapturePhase::kCompleted) << (s.error ? *s.error->detail : "");
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.result->height, page.height);
  EXPECT_GT(s.result->asset_file_pk, 0);
  std::ifstream in(s.result->path, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), {});
  auto image = image_codec::decode_png_rgba(png);
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->height, page.height);
  // Compares all 400 × 2000 × 4 = 3,200,000 bytes, alpha included. EXPECT_TRUE keeps a failure
  // from printing both buffers.
  EXPECT_TRUE(image->pixels == page.px) << "the stored image is not the page";
  // Nothing is left in the staging folder; the events told every window.
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(home.path()) / "staging" / "scroll-captures"));
  EXPECT_EQ(events.back()["phase"], "completed");
  EXPECT_EQ(events.back()["result"]["status"], "complete");
}

TEST_F(SessionLoopTest, PauseResumeAndCancelKeepNothing) {
  confirm(false);
  run();
  // The first frame must be taken at the top before the page moves; otherwise the image would
  // begin at row 120 and never reach the heights expected below.
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return s.frame_count >= 1; }));
  // The user scrolls; the loop follows.
  desktop->scroll_to(120);
  // Moving 120 rows leaves 240 of the 360 in common, enough to line up; the image grows from 360
  // to 480.
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return s.captured_height == kView + 120; }));
  const Json paused = call("scroll_capture_pause", control(revision()));
  ASSERT_EQ(paused["ok"]["phase"], "paused") << paused.dump();
  // While paused nothing is taken, however many times the loop comes round.
  const std::uint64_t passes = manager->session->signals->paused_passes;
  desktop->scroll_to(240);
  ASSERT_TRUE(wait_for([&](const ScrollCaptureSession& s) { return s.signals->paused_passes >= passes + 3; }));
  EXPECT_EQ(session().captured_height, kView + 120);
  ASSERT_EQ(call("scroll_capture_resume", control(revision()))["ok"]["phase"], "capturing");
  // The page moved to 240 during the pause. The last accepted frame was at 120, so 240 rows still
  // overlap and the height becomes 600 with no gap.
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return s.captured_height == kView + 240; }));
  Json args = control(revision());
  args["source"] = "hud";
  ASSERT_TRUE(call("scroll_capture_cancel", args).contains("ok"));
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return s.phase == ScrollCapturePhase::kCancelled; }));
  loop.join();
  EXPECT_FALSE(session().result);
  // In manual mode the loop must not turn the wheel; scroll_to() leaves this counter alone.
  EXPECT_EQ(desktop->notches(), 0u);
  const auto assets = std::filesystem::path(home.path()) / "assets";
  // The folder may not have been created at all, and is_empty() throws on a missing path, so
  // existence is checked first.
  EXPECT_TRUE(!std::filesystem::exists(assets) || std::filesystem::is_empty(assets));
}

// The user scrolls on past anything the region could line up, then finishes: the image keeps
// what was matched, and the result says it was cut short instead of passing for the whole.
TEST_F(SessionLoopTest, AFinishPastTheMatchedContentIsSavedAsPartial) {
  confirm(false);
  run();
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return s.frame_count >= 1; }));
  desktop->scroll_to(120);
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return s.captured_height == kView + 120; }));
  // Thrown far down at once: no row of the new screen is in the image.
  desktop->scroll_to(1500);
  // The screen now shows rows 1500 to 1859 while the image ends at 479. The captured height will
  // not change, so there is no height to wait for; 300 ms spans about three of the 100 ms
  // intervals set in confirm().
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(call("scroll_capture_finish", control(revision())).contains("ok"));
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return s.phase >= ScrollCapturePhase::kCompleted; }));
  loop.join();
  const ScrollCaptureSession s = session();
  ASSERT_EQ(s.phase, ScrollCapturePhase::kPartial);
  ASSERT_TRUE(s.result);
  // Only the 480 matched rows are kept; nothing stands in for the 1020 skipped ones.
  EXPECT_EQ(s.result->height, kView + 120);
  EXPECT_EQ(events.back()["result"]["status"], "partial");
}

// The capture journal hears of the request, of each change of phase once (not of every
// frame), and of the final outcome, all under the capture's journal id.
TEST_F(SessionLoopTest, TheJournalFollowsTheCaptureToItsFinalOutcome) {
  namespace cd = capture_diagnostics;
  auto journal = std::make_shared<cd::CaptureDiagnostics>();
  journal->enabled = true;
  const std::string dir = home.path() + "/logs";
  ASSERT_TRUE(journal->start_writer(dir));
  app.manage(journal);
  // Called once the journal is managed by the app and before the loop runs, so that the request is
  // the first stage recorded.
  begin_scroll_capture_journal(app, *manager, "scroll-1-1", false);
  confirm(false);
  run();
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return s.frame_count >= 1; }));
  desktop->scroll_to(120);
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return s.captured_height == kView + 120; }));
  ASSERT_TRUE(call("scroll_capture_finish", control(revision())).contains("ok"));
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return s.phase >= ScrollCapturePhase::kCompleted; }));
  loop.join();
  // The loop is joined first so that it adds no further records, and the journal is shut down
  // before its file is read.
  journal->shutdown();

  std::vector<std::string> stages;
  std::set<std::string> journal_ids;
  std::ifstream in(dir + "/" + journal->run_file_name());
  for (std::string line; std::getline(in, line);) {
    auto record = cd::capture_log_line_accept(line);
    ASSERT_TRUE(record) << line;
    // Keeps the records of this capture only; a line with no scroll-capture part is passed over.
    if (!record->scroll_capture || record->scroll_capture->capture_id != "scroll-1-1") continue;
    stages.push_back(std::string(cd::kStageNames[record->stage]));
    // This is the journal's own id, distinct from the "scroll-1-1" compared above. A set is used
    // so that a change of id along the way shows as a second entry.
    journal_ids.insert(record->capture_id);
    EXPECT_EQ(record->scroll_capture->mode, 0);  // manual
    // The outcome is optional and is read only at the stage that must carry one.
    if (stages.back() == "final_outcome") EXPECT_EQ(cd::kOutcomeNames[*record->outcome], "success");
  }
  // Compared as a whole list, so order and repeats both count: at least two frames were taken, yet
  // "scroll_capturing" may appear once.
  EXPECT_EQ(stages, (std::vector<std::string>{"scroll_start_requested", "scroll_capturing", "scroll_finalizing",
                                              "scroll_saving", "scroll_completed", "final_outcome"}));
  EXPECT_EQ(journal_ids.size(), 1u);
  // The tracker for this capture has to be gone once its final outcome is written.
  std::lock_guard l(manager->trackers_mutex);
  EXPECT_TRUE(manager->trackers.empty());
}

TEST_F(SessionLoopTest, AFrameSourceThatCannotStartFailsTheCapture) {
  confirm(true);
  screen->failure = Error{ErrorCode::kIo, "display query failed"};
  manager->screen = screen;
  // Runs on the test's own thread: the failing source makes the call return, so there is nothing
  // to join.
  scroll_capture_run_session(app, manager, "scroll-1-1");
  const ScrollCaptureSession s = session();
  EXPECT_EQ(s.phase, ScrollCapturePhase::kError);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->kind, ScrollErrorKind::kFrameCaptureFailed);
  // The session carries this general text, not the "display query failed" that the screen
  // reported.
  EXPECT_EQ(s.error->detail, "native frame capture failed");
  EXPECT_FALSE(s.error->recoverable);
  // The flag must be cleared on the failure path as well, since a set flag makes a later run
  // refuse the session, as the next test shows.
  EXPECT_FALSE(s.signals->running);
}

TEST_F(SessionLoopTest, ARefusedStartLeavesTheSessionAlone) {
  confirm(true);
  {
    std::lock_guard l(manager->mutex);
    manager->session->signals->running = true;  // another loop serves it
  }
  // Called directly, so the refusal is complete when it returns. The phase and revision must still
  // be the kReady and 5 that confirm() set.
  scroll_capture_run_session(app, manager, "scroll-1-1");
  EXPECT_EQ(session().phase, ScrollCapturePhase::kReady);
  EXPECT_EQ(session().revision, 5u);
  scroll_capture_run_session(app, manager, "scroll-9-9");
  EXPECT_EQ(session().revision, 5u);
}

}  // namespace
}  // namespace tessmark::scroll_capture
