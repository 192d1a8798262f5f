// Start-up failure texts (zh_CN and en_US).
#include "main/startup_messages.h"

#include <cstdlib>

#include "support/atomic_file.h"
#include "support/json.h"

namespace tessmark::main {

std::string startup_ui_language(const std::string& data_dir) {
  std::string text;
  if (!read_file(data_dir + "/settings.json", text)) {
    if (auto json = json_parse(text); json && json->is_object()) {
      if (auto it = json->find("language"); it != json->end() && it->is_string()) {
        const std::string lang = it->get<std::string>();
        if (lang.starts_with("en")) return "en_US";
        if (lang.starts_with("zh")) return "zh_CN";
      }
    }
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return std::string(v).starts_with("zh") ? "zh_CN" : "en_US";
  }
  return "en_US";
}

std::string startup_message(StartupMessage key, const std::string& language, const std::string& a0,
                            const std::string& a1) {
  const bool zh = language == "zh_CN";
  std::string text;
  switch (key) {
    case StartupMessage::kLockFailed:
      text = zh ? "无法打开 Tessmark 的运行锁。请检查当前账户是否可以读写应用配置目录，然后重试。"
                : "Tessmark could not acquire its runtime lock. Check that your account can read and write the "
                  "application configuration directory, then try again.";
      break;
    case StartupMessage::kExistingWindow:
      text = zh ? "Tessmark 已在运行。请从托盘或菜单栏的 Tessmark 图标打开已有窗口。"
                : "Tessmark is already running. Open its existing window from the Tessmark icon in the system tray "
                  "or menu bar.";
      break;
    case StartupMessage::kDataFailed:
      text = zh ? "无法访问数据目录。请重新连接存储设备并检查目录权限，然后再打开 Tessmark。\n\n{0}\n{1}"
                : "The data folder cannot be accessed. Reconnect the storage device and check folder permissions, "
                  "then open Tessmark again.\n\n{0}\n{1}";
      break;
    case StartupMessage::kDatabaseFailed:
      text = zh ? "无法完成数据库检查或升级。请保留并备份现有数据库，再联系支持。较新版本创建的数据库不能降级。\n\n{0}\n{1}"
                : "The database could not be checked or upgraded. Keep and back up the database before contacting "
                  "support. A newer database cannot be downgraded.\n\n{0}\n{1}";
      break;
    case StartupMessage::kWindowFailed:
      text = zh ? "无法初始化 Tessmark 窗口。请重新打开应用。\n\n{0}"
                : "Tessmark could not initialize the main window. Reopen the application.\n\n{0}";
      break;
  }
  for (auto [mark, value] : {std::pair<const char*, const std::string*>{"{0}", &a0}, {"{1}", &a1}}) {
    if (auto at = text.find(mark); at != std::string::npos) text.replace(at, 3, *value);
  }
  return text;
}

}  // namespace tessmark::main
