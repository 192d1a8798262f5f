// Month folders, name cleaning, chunked file digests and verified backup copies.
#include "managed_files/managed_files.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/file_facts.h"
#include "platform/folder_entries.h"
#include "support/atomic_file.h"
#include "support/text.h"

namespace tessmark::managed_files {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

bool is_valid_category(std::string_view category) {
  if (category.empty()) return false;
  for (unsigned char c : category)
    if (!(std::isalnum(c) || c == '_' || c == '-') || c >= 0x80) return false;
  return true;
}

std::string local_stamp(std::time_t now, const char* format) {
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

bool entry_exists(const std::string& path) {
  return platform::path_facts(path, false).has_value();
}

}  // namespace

TextResult<std::string> asset_month_dir_at(const std::string& data_dir, std::string_view category, std::time_t now) {
  if (!is_valid_category(category)) return std::unexpected("无效的资源目录类别");
  std::string dir = (fs::path(data_dir) / "assets" / std::string(category) / local_stamp(now, "%Y") /
                     local_stamp(now, "%m"))
                        .string();
  std::error_code ec;
  create_owner_directories(dir, ec);
  if (ec) return std::unexpected("无法创建资源分片目录 " + dir + "：" + ec.message());
  return dir;
}

TextResult<std::string> asset_month_dir(const std::string& data_dir, std::string_view category) {
  return asset_month_dir_at(data_dir, category, std::time(nullptr));
}

std::string managed_file_name_sanitize(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (char c : name) {
    if (std::strchr("\"*/:<>?\\|", c) != nullptr && c != '\0') continue;
    kept.push_back(c);
  }
  std::string trimmed(trim_unicode_white_space(kept));
  return trimmed.empty() ? "file" : trimmed;
}

TextResult<Sha256Digest> file_sha256(const std::string& path) {
  auto fd = platform::open_for_reading(path, false);
  if (!fd) return std::unexpected("无法打开文件进行 SHA-256 校验 " + path + "：" + errno_text(fd.error().value()));
  Sha256 hash;
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = platform::read_some(fd->get(), buf);
    if (!n) return std::unexpected("无法读取文件进行 SHA-256 校验 " + path + "：" + errno_text(n.error().value()));
    if (*n == 0) break;
    hash.update(std::string_view(buf.data(), *n));
  }
  return hash.finish();
}

TextResult<std::vector<std::string>> path_reference_backup_copies(const std::vector<std::string>& sources,
                                                                  const std::string& data_dir,
                                                                  std::uint64_t byte_limit) {
  for (const auto& source : sources) {
    auto st = platform::path_facts(source, true);
    if (!st) return std::unexpected("Failed to stat " + source + ": " + errno_text(st.error().value()));
    if (st->size > byte_limit) return std::unexpected("__OVER_SIZE__");
  }
  auto folder = asset_month_dir(data_dir, "path");
  if (!folder) return std::unexpected(folder.error());
  const std::string stamp = local_stamp(std::time(nullptr), "%Y%m%d_%H%M%S");

  std::vector<std::string> made;
  auto undo = [&made] {
    for (const auto& p : made) (void)platform::remove_file(p);
  };
  for (const auto& source : sources) {
    std::string last = fs::path(source).filename().string();
    std::string name = managed_file_name_sanitize(is_valid_utf8(last) ? last : "file");
    std::uint64_t k = 0;
    auto name_at = [&](std::uint64_t n) {
      return (fs::path(*folder) / ("file_" + stamp + "_" + (n == 0 ? "" : std::to_string(n) + "_") + name)).string();
    };
    std::string target = name_at(k);
    while (entry_exists(target)) target = name_at(++k);

    auto step = [&]() -> std::expected<void, std::string> {
      const fs::path parent = fs::path(target).parent_path();
      if (parent.empty()) return std::unexpected("复制目标缺少父目录");
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return std::unexpected(ec.message());
      // Non-blocking, so that a FIFO cannot hold the copy; the writer refuses anything but a file.
      auto input = platform::open_never_waiting(source, false);
      if (!input) return std::unexpected(errno_text(input.error().value()));
      auto writer = AtomicFileWriter::create(target);
      if (!writer) return std::unexpected(writer.error().message());
      if (auto e = writer->copy_from(input->get())) return std::unexpected(e.message());
      if (auto e = writer->sync()) return std::unexpected(e.message());
      auto a = file_sha256(source);
      if (!a) return std::unexpected(a.error());
      auto b = file_sha256(writer->temp_path());
      if (!b) return std::unexpected(b.error());
      if (*a != *b) return std::unexpected("复制后 SHA-256 不一致，源文件可能在复制期间发生变化");
      // Never over a file: one that another process put there meanwhile moves this copy on.
      for (;;) {
        const std::error_code moved = writer->publish_new(target);
        if (!moved) return {};
        if (moved != std::errc::file_exists) return std::unexpected(moved.message());
        target = name_at(++k);
      }
    };
    if (auto r = step(); !r) {
      undo();
      return std::unexpected("Failed to copy " + source + ": " + r.error());
    }
    made.push_back(target);
  }
  return made;
}

}  // namespace tessmark::managed_files
