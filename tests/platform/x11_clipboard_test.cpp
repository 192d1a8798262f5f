// The X11 clipboard's change count against another client on a private Xvfb.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "platform/clipboard.h"
#include "shortcuts/x_session.h"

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
  EXPECT_EQ(clipboard->change_count(), start + 201) << "the owner's leaving is a change too";
}

}  // namespace
}  // namespace tessmark::platform
