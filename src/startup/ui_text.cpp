// The interface texts of the tray menu and the quit confirmation, in the two
// catalogue languages.
#include <array>

#include "settings/settings.h"
#include "startup/startup.h"

namespace tessmark::startup {
namespace {

struct Text {
  std::string_view key, zh, en;
};

constexpr std::array kTexts = {
    Text{"tray_show", "显示主窗口", "Show Window"},
    Text{"tray_topmost", "置顶显示", "Always on Top"},
    Text{"tray_autostart", "登录时启动", "Launch at Sign-in"},
    Text{"tray_clipboard_collection", "自动收集剪贴板", "Collect Clipboard Automatically"},
    Text{"tray_quit", "退出", "Quit"},
    Text{"menu_quit", "退出 Tessmark", "Quit Tessmark"},
    Text{"quit_keep_working", "继续使用", "Keep working"},
    Text{"quit_status_unknown", "主窗口暂时没有响应，未能确认保存状态。仍要退出 Tessmark 吗？",
         "The main window did not respond, so Tessmark could not check for unsaved changes. Quit anyway?"},
    Text{"quit_work_and_transfer", "有未完成的编辑或任务，且文件正在传输。现在退出会丢弃未保存的内容，并中断任务与传输。",
         "You have unfinished work and an active file transfer. Quitting now will discard unsaved changes and "
         "interrupt both tasks and transfers."},
    Text{"quit_file_transfer", "有文件正在传输。现在退出将中断传输。",
         "Files are being transferred. Quitting now will interrupt the transfer."},
    Text{"quit_unsaved_work", "有未保存的编辑或正在进行的任务。现在退出将丢弃未保存的内容，并中断任务。",
         "There are unsaved changes or tasks in progress. Quitting now will discard unsaved work and interrupt "
         "running tasks."},
};

}  // namespace

std::string ui_language(std::string_view language) {
  return settings::normalize_locale_tag(language) == "en_US" ? "en_US" : "zh_CN";
}

std::string ui_text(std::string_view key, std::string_view language) {
  const bool english = ui_language(language) == "en_US";
  for (const auto& t : kTexts) {
    if (t.key == key) return std::string(english ? t.en : t.zh);
  }
  return {};
}

bool is_startup_argument_present(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--startup") return true;
  }
  return false;
}

}  // namespace tessmark::startup
