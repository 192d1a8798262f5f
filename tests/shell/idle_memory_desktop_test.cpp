// Idle memory of the real application: once start-up has settled, the application and its
// pages' web process no longer keep the library pages they touched only while starting, and
// the page still answers and draws afterwards.
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "image_codec/image_codec.h"
#include "testing/app_page_test.h"

namespace tessmark {
namespace {

// Resident MiB of a process's file mappings that are the file's own pages (not written copies).
double file_pages_mib(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  bool is_file = false;
  double kib = 0;
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        !std::isupper(static_cast<unsigned char>(line[0]))) {
      const auto slash = line.find(" /");
      is_file = slash != std::string::npos && line.find(" /memfd:") == std::string::npos;
    } else if (is_file && line.starts_with("Rss:")) {
      kib += std::strtod(line.c_str() + 4, nullptr);
    } else if (is_file && line.starts_with("Anonymous:")) {
      kib -= std::strtod(line.c_str() + 10, nullptr);
    }
  }
  return kib / 1024;
}

class IdleMemory : public AppPageTest {};

TEST_F(IdleMemory, TheAppAndItsPagesProcessLetGoOfStartUpLibraryPagesAndThePageStillDraws) {
  start(R"({"language": "en_US"})");
  const auto apps = app->group_processes("tessmark");
  const auto pages = app->group_processes("WebKitWebProces");
  ASSERT_EQ(apps.size(), 1u);
  ASSERT_EQ(pages.size(), 1u);
  // Started, each holds 150-200 MiB of library pages (GL drivers, WebKit, the engine's runtime);
  // what they still touch at idle is well under 100.
  constexpr double kIdleLimitMib = 100;
  double app_mib = 0, page_mib = 0;
  EXPECT_TRUE(app->wait_for([&] {
    app_mib = file_pages_mib(apps[0]);
    page_mib = file_pages_mib(pages[0]);
    return app_mib < kIdleLimitMib && page_mib < kIdleLimitMib;
  }, 90s)) << "application " << app_mib << " MiB, web process " << page_mib << " MiB\n" << log_tail();

  // The pages come back on use: the settings dialog opens and is drawn by the same process.
  EXPECT_TRUE(page("await openSettings(); return dialog().innerText.includes('Appearance');") == true);
  const std::string shot = home / "after.png";
  ASSERT_TRUE(app->snapshot("main", shot).contains("ok"));
  auto image = image_codec::decode_png_rgba(slurp(shot));
  ASSERT_TRUE(image.has_value());
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i + 3 < image->pixels.size() && colours.size() < 64; i += 4 * 97)
    colours.insert(image->pixels[i] | image->pixels[i + 1] << 8 | image->pixels[i + 2] << 16);
  EXPECT_GE(colours.size(), 8u) << "the window's page looks blank";
  EXPECT_EQ(app->group_processes("WebKitWebProces"), pages) << log_tail();
  if (const char* keep = std::getenv("TESSMARK_SCREENSHOT_DIR"))
    std::filesystem::copy_file(shot, std::string(keep) + "/idle-memory-after.png",
                               std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace tessmark
