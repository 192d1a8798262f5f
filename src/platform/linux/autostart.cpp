// The start-at-login entry as "$XDG_CONFIG_HOME/autostart/tessmark.desktop".
// The folder is read on every call: tests and the user may change XDG_CONFIG_HOME.
#include "platform/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/folders.h"
#include "support/atomic_file.h"

namespace tessmark::platform {
namespace {

// Stores, reads and deletes one desktop entry file in the user's autostart folder. Each operation
// first asks entry() for the path, which fails with kNotFound when there is no configuration
// folder, and turns system errors into kIo with the path in the message. The object keeps no
// state, so a changed folder takes effect on the next call. This constant is the size limit handed
// to read_file.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

class XdgAutostart final : public Autostart {
 public:
  Result<std::optional<std::string>> read() override {
    auto path = entry();
    if (!path) return std::unexpected(path.error());
    std::string bytes;
    const std::error_code ec = read_file(*path, bytes, kMaxEntryBytes);
    // No file is a normal answer, an empty optional; an existing empty file gives an empty string
    // instead.
    if (ec == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    if (ec) return std::unexpected(Error{ErrorCode::kIo, "read " + *path + ": " + ec.message()});
    return std::optional<std::string>(std::move(bytes));
  }
  Result<void> write(const std::string& content) override {
    auto path = entry();
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    // The autostart folder may not exist yet; an existing one is no error.
    std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);
    if (ec) return std::unexpected(Error{ErrorCode::kIo, "create " + folder() + ": " + ec.message()});
    // The returned code is true on failure, so the branch is the error path.
    if (auto w = atomic_replace_file(*path, content))
      return std::unexpected(Error{ErrorCode::kIo, "write " + *path + ": " + w.message()});
    ::chmod(path->c_str(), 0644);
    return {};
  }
  Result<void> remove() override {
    auto path = entry();
    if (!path) return std::unexpected(path.error());
    // ENOENT passes, so removing an absent entry succeeds.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
      return std::unexpected(Error{ErrorCode::kIo, "remove " + *path + ": " + std::generic_category().message(errno)});
    // Flushes the folder so the removal survives a crash. A missing folder is fine: it holds no
    // entry.
    if (auto ec = fsync_directory(folder()); ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected(Error{ErrorCode::kIo, "sync " + folder() + ": " + ec.message()});
    return {};
  }
  std::string location() const override { return folder() + "/tessmark.desktop"; }

 private:
  static std::string folder() { return system_folders().config_home() + "/autostart"; }
  static Result<std::string> entry() {
    // Without this check an empty base would yield "/autostart/tessmark.desktop", a path at the
    // root.
    if (system_folders().config_home().empty())
      return std::unexpected(Error{ErrorCode::kNotFound, "no configuration folder (HOME and XDG_CONFIG_HOME unset)"});
    return folder() + "/tessmark.desktop";
  }
};

}  // namespace

Autostart& system_autostart() {
  // Built on the first call and shared by the whole process.
  static XdgAutostart autostart;
  return autostart;
}

}  // namespace tessmark::platform
