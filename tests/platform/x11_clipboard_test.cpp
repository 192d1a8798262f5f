// The X11 clipboard's change count against another client on a private Xvfb.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clipboard.h"
#include "testing/x_session.h"

namespace tessmark::platform {
namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

// A change the server has made before the count is read is counted, however late its
// notice reaches the clipboard's own thread: content read after the count belongs to it.
TEST(X11Clipboard, ChangeCountIncludesEveryOwnerChangeMadeBeforeTheCall) {
  testing::XSession x;
  ASSERT_TRUE(x.ok());
  ASSERT_EQ(setenv("DISPLAY", x.display().c_str(), 1), 0);
  auto clipboard = system_clipboard();
  const std::uint64_t start = clipboard->change_count();
  ASSERT_GT(start, 0u);

  xcb_connection_t* other = xcb_connect(x.display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(other));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
  xcb_window_t windows[2];
  for (auto& w : windows) {
    w = xcb_generate_id(other);
    xcb_create_window(other, XCB_COPY_FROM_PARENT, w, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
  }
  const xcb_atom_t selection = intern(other, "CLIPBOARD");
  for (std::uint64_t i = 1; i <= 200; ++i) {
    xcb_set_selection_owner(other, windows[i % 2], selection, XCB_CURRENT_TIME);
    // The reply comes after the server has made the change.
    std::free(xcb_get_selection_owner_reply(other, xcb_get_selection_owner(other, selection), nullptr));
    ASSERT_EQ(clipboard->change_count(), start + i) << "change " << i;
  }
  xcb_disconnect(other);
  // The server clears the owner once it has noticed the client left: wait for that first.
  xcb_connection_t* probe = xcb_connect(x.display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(probe));
  bool cleared = false;
  for (int i = 0; i < 1000 && !cleared; ++i) {
    auto* owner = xcb_get_selection_owner_reply(probe, xcb_get_selection_owner(probe, selection), nullptr);
    cleared = owner && owner->owner == XCB_NONE;
    std::free(owner);
    if (!cleared) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  xcb_disconnect(probe);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(clipboard->change_count(), start + 201) << "the owner's leaving is a change too";
}

// Whoever hears of our write first (the screenshot wait, the listener) asks for it at once:
// the content is served from the moment the server made us the owner, not only once the
// writing thread has taken note of it. A refused answer here left the wait blind to the image.
TEST(X11Clipboard, OwnWriteIsServedToWhoeverHearsOfItFirst) {
  testing::XSession x;
  ASSERT_TRUE(x.ok());
  ASSERT_EQ(setenv("DISPLAY", x.display().c_str(), 1), 0);
  auto clipboard = system_clipboard();
  xcb_connection_t* other = xcb_connect(x.display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(other));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
  const xcb_window_t window = xcb_generate_id(other);
  xcb_create_window(other, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  const xcb_atom_t selection = intern(other, "CLIPBOARD");

  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t heard = 0, read = 0, answered = 0;  // changes heard, taken up, answered
  int refused = 0;
  bool done = false;
  auto watch = clipboard->watch([&] {
    std::lock_guard lock(mutex);
    ++heard;
    cv.notify_all();
  });
  ASSERT_TRUE(watch.has_value());
  // Reads as soon as a change of owner is heard, as the screenshot wait does.
  std::thread reader([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return done || heard != read; });
      if (done) return;
      read = heard;
      lock.unlock();
      if (clipboard->owned_by_self()) {
        auto targets = clipboard->targets();
        const bool png = targets && std::find(targets->begin(), targets->end(), kTargetPng) != targets->end();
        lock.lock();
        refused += png ? 0 : 1;
      } else {
        lock.lock();
      }
      answered = read;
      cv.notify_all();
    }
  });
  // Ends the reader however the loop below ends.
  struct Join {
    std::function<void()> fn;
    ~Join() { fn(); }
  } join{[&] {
    {
      std::lock_guard lock(mutex);
      done = true;
      cv.notify_all();
    }
    reader.join();
    clipboard->unwatch(*watch);
  }};
  for (std::uint64_t i = 0; i < 300; ++i) {
    // Another program takes the clipboard, then we write: two changes of owner, both answered.
    xcb_set_selection_owner(other, window, selection, XCB_CURRENT_TIME);
    std::free(xcb_get_selection_owner_reply(other, xcb_get_selection_owner(other, selection), nullptr));
    (void)clipboard->change_count();
    ClipboardContent content;
    content.png = "png " + std::to_string(i);
    ASSERT_TRUE(clipboard->write(content).has_value()) << i;
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return answered == 2u * (i + 1); })) << i;
  }
  join.fn();
  join.fn = [] {};
  xcb_disconnect(other);
  EXPECT_EQ(refused, 0) << "reads of our own fresh content were refused";
}

}  // namespace
}  // namespace tessmark::platform
