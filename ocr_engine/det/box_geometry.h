// Minimum-area rectangles of point sets (Sklansky hull, rotating calipers), the corner
// order of text boxes and their reading order.
#pragma once
#include <array>
#include <optional>
#include <vector>

#include "ocr_engine/vision/rotate_crop.h"

namespace tessmark::ocr_engine {

struct OcrRotatedRect {
  OcrPoint center;
  float s0 = 0.0f;
  float s1 = 0.0f;
  float angle = 0.0f;  // degrees
};

struct OcrMiniBox {
  OcrBox corners;  // mini-box order: top left, top right, bottom right, bottom left when upright
  float short_side = 0.0f;
};

std::vector<OcrPoint> ocr_convex_hull(const std::vector<OcrPoint>& points);
std::optional<OcrRotatedRect> ocr_min_area_rotated_rect(const std::vector<OcrPoint>& points);
OcrBox ocr_rect_corners(const OcrRotatedRect& rect);
std::optional<OcrMiniBox> ocr_min_area_rect(const std::vector<OcrPoint>& points);

struct ScoredBoxes {
  std::vector<OcrBox> boxes;
  std::vector<float> scores;
};

ScoredBoxes ocr_finish_boxes(ScoredBoxes in, std::size_t working_w, std::size_t working_h);
ScoredBoxes ocr_order_boxes(ScoredBoxes in);

}  // namespace tessmark::ocr_engine
