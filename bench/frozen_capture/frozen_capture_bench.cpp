// Hot paths of the frozen capture: one monitor's grab with its RGBA conversion
// (the X11 screen when $DISPLAY is set), the conversion alone, the PNG encode of
// a full-screen still, and the crop + encode of a full-screen region.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "image_codec/image_codec.h"
#include "frozen_capture/frozen_capture.h"
#include "platform/linux/x11_pixels.h"
#include "platform/screen.h"

namespace tessmark::frozen_capture {
namespace {

// Times four steps that turn screen pixels into images and PNGs, one benchmark each. Three work on
// generated 1920x1080 buffers and need no display, while the grab reads the first listed monitor
// at that monitor's own size. Input is built before each timing loop, so a pass covers only the
// conversion, the grab, the encode or the crop.
constexpr std::uint32_t kW = 1920, kH = 1080;

// Screen-like content: flat areas, gradients and text-like noise.
std::vector<std::uint8_t> screen_like_rgba() {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kW) * kH * 4);
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      auto* p = px.data() + (static_cast<std::size_t>(y) * kW + x) * 4;
      const bool text = (y % 24 < 14) && (x % 300 < 220) && (y / 24) % 3 != 0;
      // The fixed start value and unsigned wraparound give the same picture on every run. The low
      // bits of such a generator repeat quickly, so the next line uses the bits from 16 up.
      seed = seed * 1103515245 + 12345;
      const std::uint8_t ink = text && (seed >> 16) % 3 == 0 ? 30 : 245;
      // The left 300 columns form a sidebar whose red rises with y, from 40 to 40 + 1079 / 8 =
      // 174, so it fits in a byte.
      p[0] = x < 300 ? static_cast<std::uint8_t>(40 + y / 8) : ink;
      p[1] = x < 300 ? 60 : ink;
      p[2] = x < 300 ? 90 : ink;
      p[3] = 255;
    }
  return px;
}

void BM_ConvertBgrxToRgba(benchmark::State& state) {
  std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(kW) * kH * 4, 0x7F);
  for (auto _ : state) {
    // The stride is kW * 4 = 7680 bytes, meaning rows without padding.
    auto image = platform::x11::bgrx_to_rgba(bgrx.data(), bgrx.size(), kW * 4, kW, kH);
    benchmark::DoNotOptimize(image->rgba.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_ConvertBgrxToRgba)->Unit(benchmark::kMillisecond);

void BM_GrabMonitorX11(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) return state.SkipWithError("no DISPLAY");
  auto screen = platform::system_screen();
  auto displays = screen_capture::list_capture_displays(*screen);
  if (!displays || displays->empty()) return state.SkipWithError("no monitor");
  const auto& d = displays->front();
  (void)screen->grab({d.id, 0, 0, d.width, d.height});  // the first grab sets up shared memory
  for (auto _ : state) {
    auto image = screen->grab({d.id, 0, 0, d.width, d.height});
    if (!image) return state.SkipWithError(image.error().detail.c_str());
    benchmark::DoNotOptimize(image->rgba.data());
  }
  state.SetLabel(std::to_string(d.width) + "x" + std::to_string(d.height));
}
BENCHMARK(BM_GrabMonitorX11)->Unit(benchmark::kMillisecond);

void BM_EncodeFullScreenPng(benchmark::State& state) {
  const auto px = screen_like_rgba();
  std::size_t size = 0;
  for (auto _ : state) {
    auto png = image_codec::encode_png_rgba(px.data(), kW, kH);
    size = png->size();
  }
  state.SetLabel(std::to_string(size / 1024) + " KiB");
}
BENCHMARK(BM_EncodeFullScreenPng)->Unit(benchmark::kMillisecond);

void BM_CropAndEncodeFullScreenRegion(benchmark::State& state) {
  const auto px = screen_like_rgba();
  FrozenDisplay frozen;
  frozen.display.id = "x11:bench";
  frozen.display.width = kW;
  frozen.display.height = kH;
  // The crop starts from an encoded PNG, not from raw pixels, and that PNG is made once, outside
  // the timing.
  frozen.preview = std::make_shared<const std::string>(image_codec::encode_png_rgba(px.data(), kW, kH).value());
  for (auto _ : state) {
    auto png = crop_frozen_display(frozen, FrozenRegion{0, 0, kW, kH});
    benchmark::DoNotOptimize(png->data());
  }
}
BENCHMARK(BM_CropAndEncodeFullScreenRegion)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessmark::frozen_capture
