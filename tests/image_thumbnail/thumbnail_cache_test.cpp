// The thumbnail cache: least recently used previews go first, a served preview is
// the last to go, and a file whose time changed is decoded again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "image_thumbnail/image_thumbnail.h"
#include "storage/storage.h"
#include "testing/temp_dir.h"

namespace tessmark::image_thumbnail {
namespace {

class ThumbnailCache : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::open_record_store(tmp / "data");
    ASSERT_TRUE(opened);
    store = *opened;
    std::filesystem::create_directories(tmp / "data/images");
    cv::Mat pixel(3, 2, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::imencode(".png", pixel, png);
  }
  std::string image(int i) {
    const std::string path = tmp / ("data/images/" + std::to_string(i) + ".png");
    if (!std::filesystem::exists(path)) std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
    return path;
  }
  bool load(int i) { return state.load(store.get(), image(i), std::nullopt).has_value(); }

  testing::TempDir tmp;
  std::shared_ptr<storage::StorageState> store;
  std::vector<std::uint8_t> png;
  ThumbnailState state;
};

TEST_F(ThumbnailCache, EvictsTheLeastRecentlyUsedAndKeepsWhatWasJustServed) {
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(load(i));
  EXPECT_EQ(state.decodes(), 256u);
  ASSERT_TRUE(load(0));  // a hit: 0 becomes the most recently used
  EXPECT_EQ(state.decodes(), 256u);
  ASSERT_TRUE(load(256));  // the 257th evicts 1, not 0
  EXPECT_EQ(state.cache_entries(), kCacheMaxEntries);
  ASSERT_TRUE(load(0));
  EXPECT_EQ(state.decodes(), 257u);
  ASSERT_TRUE(load(1));
  EXPECT_EQ(state.decodes(), 258u) << "1 was evicted";

  // A new last-write time is a new key: decoded again, the old preview replaced.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, image(0).c_str(), times, 0), 0);
  ASSERT_TRUE(load(0));
  EXPECT_EQ(state.decodes(), 259u);
  EXPECT_EQ(state.cache_entries(), kCacheMaxEntries);
}

TEST(ThumbnailGeometry, FitsTheBoxWithTheAspectKept) {
  struct Case {
    std::uint64_t w, h;
    int tw, th;
  };
  const Case cases[] = {{1000, 500, 144, 72}, {50, 20, 144, 58}, {1000, 10, 144, 1}, {4000, 3000, 144, 108},
                        {1, 100000, 1, 144}, {144, 144, 144, 144}};
  for (const Case& c : cases) {
    EXPECT_EQ(thumbnail_geometry(c.w, c.h), std::make_pair(c.tw, c.th)) << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace tessmark::image_thumbnail
