// The scroll-capture commands' error messages in the user's language. The messages are written
// in the default language where they arise; on their way out each is looked up here, as a whole
// or, for a message that ends in a reason, by its leading part.
#include <array>
#include <utility>

#include "app/app_context.h"
#include "commands/commands.h"
#include "scroll_capture/session_state.h"
#include "settings/settings_store.h"
#include "settings/ui_language.h"

namespace tessmark::scroll_capture {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Whole messages.
constexpr std::array kMessages = {
    Pair{"滚动截图会话已结束或已被替换", "The scrolling capture session has ended or was replaced"},
    Pair{"滚动截图窗口状态超前，请重新打开", "The scrolling capture window is ahead of the session; open it again"},
    Pair{"当前没有可完成的滚动截图", "There is no scrolling capture to finish"},
    Pair{"正在生成图片，暂时不能取消", "The image is being generated and cannot be cancelled now"},
    Pair{"当前状态不能移动选框", "The region cannot be moved now"},
    Pair{"选框正在补帧，请稍候再移动", "The region is still catching up; wait before moving it again"},
    Pair{"滚动截图正在准备区域选择器，请稍后再开始局部截图",
         "Scrolling capture is preparing its region selector; start the region screenshot a little later"},
    Pair{"滚动截图正在生成图片，请稍后再开始局部截图",
         "Scrolling capture is generating its image; start the region screenshot a little later"},
    Pair{"当前状态不能暂停", "The capture cannot be paused now"},
    Pair{"当前状态不能继续", "The capture cannot be resumed now"},
    Pair{"未检测到可用显示器", "No usable display was found"},
    Pair{"冻结画面的尺寸与目标显示器不一致", "The frozen screen does not match the size of its display"},
    Pair{"滚动截图区域选择器已取消或被新的截图请求替换",
         "The scrolling capture region selector was cancelled or replaced by a new capture"},
    Pair{"滚动截图区域选择器初始化超时", "The scrolling capture region selector did not start in time"},
    Pair{"已有滚动截图正在进行", "A scrolling capture is already running"},
    Pair{"滚动截图启动请求已失效", "The scrolling capture start request is no longer valid"},
    Pair{"旧的滚动截图会话在新窗口准备期间恢复了活动状态",
         "An earlier scrolling capture became active again while the new window was being prepared"},
    Pair{"滚动截图控制条已取消或被新的截图请求替换",
         "The scrolling capture control bar was cancelled or replaced by a new capture"},
    Pair{"滚动截图控制条初始化超时", "The scrolling capture control bar did not start in time"},
    Pair{"捕获区域至少需要 160 × 200 像素", "The capture region must be at least 160 × 200 pixels"},
    Pair{"捕获区域超出目标显示器边界", "The capture region extends beyond its display"},
    Pair{"捕获区域过大，请缩小选区", "The capture region is too large; select a smaller area"},
    Pair{"新的滚动截图区域选择器正在准备", "A new scrolling capture region selector is being prepared"},
    Pair{"滚动截图区域状态已变化，请重新确认", "The capture region has changed; confirm it again"},
    Pair{"冻结画面尚未准备完成，不能确认捕获区域", "The frozen screen is not ready yet; the region cannot be confirmed"},
    Pair{"选区太小，无法避开滚动截图控制条，请扩大选区",
         "The region is too small to keep clear of the control bar; select a larger area"},
    Pair{"滚动截图区域确认已被取消", "The region confirmation was cancelled"},
    Pair{"滚动截图区域正在确认", "The capture region is being confirmed"},
    Pair{"区域选择画面已释放", "The region selector's screen image has been released"},
    Pair{"未知的滚动截图窗口", "Unknown scrolling capture window"},
    Pair{"区域选择画面不可用", "The region selector's screen image is not available"},
    Pair{"滚动截图区域选择器已取消或正在关闭", "The scrolling capture region selector was cancelled or is closing"},
    Pair{"区域选择器已不在初始化阶段", "The region selector is no longer starting"},
    Pair{"滚动截图控制条已失效", "The scrolling capture control bar is no longer valid"},
};

// Messages followed by the reason the system gave.
constexpr std::array kLeads = {
    Pair{"编码冻结画面预览失败：", "Could not encode the frozen screen preview: "},
    Pair{"隐藏主窗口失败：", "Could not hide the main window: "},
    Pair{"创建滚动截图控制条失败：", "Could not create the scrolling capture control bar: "},
    Pair{"显示滚动截图控制条失败：", "Could not show the scrolling capture control bar: "},
    Pair{"显示滚动截图区域选择器失败：", "Could not show the scrolling capture region selector: "},
    Pair{"暂时隐藏滚动截图区域选择器失败：", "Could not hide the scrolling capture region selector for a moment: "},
    Pair{"当前平台不支持：", "Not supported on this platform: "},
};

// Normalises the tag before comparing, so different spellings that normalise to the default
// language count as the default.
bool is_default(std::string_view language) {
  return settings::normalize_locale_tag(language) == settings::ui_catalogue_default_language();
}

}  // namespace

// Returns the message unchanged for the default language, else tries the whole messages and then
// the leads. Every other language gets the second text of the pair. A message in neither table
// comes back as it was, so an error is not lost for want of a translation.
std::string scroll_capture_text(std::string_view language, const std::string& message) {
  if (is_default(language)) return message;
  // The match is exact, so the table text must stay identical to the text at the place that
  // reports the error; a reworded message would quietly appear untranslated.
  for (const auto& [from, to] : kMessages)
    if (message == from) return std::string(to);
  // Only the lead is replaced and the reason after it is kept as given: "隐藏主窗口失败：" followed by
  // "access denied" becomes "Could not hide the main window: access denied". The first lead that
  // fits wins, so a longer lead would have to stand before a shorter one that begins it.
  for (const auto& [from, to] : kLeads)
    if (message.starts_with(from)) return std::string(to) + message.substr(from.size());
  return message;
}

// Titles are looked up by key in the settings catalogue, not by message text in the tables above.
std::string scroll_capture_window_title(std::string_view language, std::string_view key) {
  return settings::resolve_ui_language(language, key, {});
}

// The running session's language, else the one the settings name now.
std::string scroll_capture_language(app::AppContext& app) {
  // A running session keeps its own language even if the settings change meanwhile. The lock lasts
  // only for this block, so it is released before the settings are loaded.
  if (auto manager = app.try_state<ScrollCaptureManager>()) {
    std::lock_guard lock(manager->mutex);
    if (manager->session) return manager->session->language;
  }
  // If the settings are absent or cannot be loaded, the default language is used, so fetching an
  // error text cannot itself fail with an error.
  if (auto state = app.try_state<settings::SettingsState>()) {
    if (auto loaded = state->store.load()) return loaded->language;
  }
  return settings::ui_catalogue_default_language();
}

// Wraps a command so that its error message is translated after the command has returned. The
// order matters: the command may hold the manager's mutex while it runs, and
// scroll_capture_language locks the same mutex.
commands::Body with_localized_errors(commands::Body body) {
  return [body = std::move(body)](commands::Invocation& call) -> commands::CommandResult {
    auto answer = body(call);
    // Successful answers and errors that are not objects pass through untouched.
    if (answer || !answer.error().is_object()) return answer;
    Json& shown = answer.error();
    auto message = shown.find("message");
    // Only a string under "message" is rewritten; the other fields of the error stay as they are.
    // If the command ended the session, the language now comes from the settings.
    if (message != shown.end() && message->is_string())
      *message = scroll_capture_text(scroll_capture_language(call.app()), message->get<std::string>());
    return answer;
  };
}

}  // namespace tessmark::scroll_capture
