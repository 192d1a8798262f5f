// Minimum-area rectangle and box ordering. Every step keeps the stated f32/f64
// precision: corners depend on it to the last bit before they are floored.
#include "ocr_engine/det/box_geometry.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "ocr_engine/pipeline/numeric.h"

namespace tessmark::ocr_engine {

namespace {

// Fits the smallest rotated rectangle around a set of points, and cleans and orders finished
// boxes. Points are reduced to a convex hull, a caliper sweep over the hull edges finds the
// rectangle as a centre, two sides and an angle, and that form is expanded into four corners. The
// hull code works on positions in a sorted copy and maps them back to input indices at its end.
// Box ordering reads corner 0, so it expects boxes whose corners already start at the top left.
int sign_of(double v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }

struct Unit {
  float x, y;
};

Unit unit(OcrPoint from, OcrPoint to) {
  // The subtraction happens in f32 and is widened afterwards; widening first would change the last
  // bits.
  const double dx = static_cast<double>(to.x - from.x), dy = static_cast<double>(to.y - from.y);
  const double len = std::sqrt(dx * dx + dy * dy);
  if (len == 0.0) return {0.0f, 0.0f};
  return {static_cast<float>(dx / len), static_cast<float>(dy / len)};
}

// One monotone chain of the hull over sorted positions.
std::vector<int> sklansky_chain(const std::vector<OcrPoint>& s, int start, int end, int nsign, int sign2) {
  // Equal ends have no direction to follow, so the chain is the start alone.
  if (start == end || s[start] == s[end]) return {start};
  const int incr = end > start ? 1 : -1;
  int prev = start, cur = start + incr, next = start + 2 * incr;
  // The top of the stack mirrors next, the candidate under test, through each branch below. The
  // loop ends with next one past end, and that extra entry is popped before returning.
  std::vector<int> stack{prev, cur, next};
  while (next != end + incr) {
    const float by = s[next].y - s[cur].y;
    // A candidate that moves against the chain's y direction cannot be on it, so it is passed over
    // and its stack slot reused.
    if (sign_of(by) == nsign) {
      next += incr;
      stack.back() = next;
      continue;
    }
    const Unit u = unit(s[prev], s[cur]);
    const Unit v = unit(s[cur], s[next]);
    // The sign gives the turn at cur: u = (1, 0) and v = (0, 1) give -1, which a chain with sign2
    // = -1 keeps.
    const double convexity = static_cast<double>(v.x) * u.y - static_cast<double>(v.y) * u.x;
    if (sign_of(convexity) == sign2 && (u.x != 0.0f || u.y != 0.0f)) {
      prev = cur;
      cur = next;
      next += incr;
      stack.push_back(next);
    } else if (prev == start) {
      cur = next;
      stack[1] = cur;
      next += incr;
      stack[2] = next;
    } else {
      // The turn is wrong, so cur is dropped and the walk steps back one point. next stays the
      // same and is tested again from there, as several earlier points may have to go.
      stack[stack.size() - 2] = next;
      cur = prev;
      prev = stack[stack.size() - 4];
      stack.pop_back();
    }
  }
  stack.pop_back();
  return stack;
}

// Needs at least one point. The result holds indices into pts, not positions in the sorted copy.
std::vector<int> convex_hull_indices(const std::vector<OcrPoint>& pts) {
  const int n = static_cast<int>(pts.size());
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    const auto ka = total_order_key(pts[a].x), kb = total_order_key(pts[b].x);
    if (ka != kb) return ka < kb;
    return total_less(pts[a].y, pts[b].y);
  });
  std::vector<OcrPoint> s(n);
  for (int i = 0; i < n; ++i) s[i] = pts[order[i]];
  int lo = 0, hi = 0;
  for (int i = 1; i < n; ++i) {
    if (s[i].y < s[lo].y) lo = i;
    if (s[i].y > s[hi].y) hi = i;
  }
  if (s[0] == s[n - 1]) return {order[0]};

  // Four chains run from the leftmost and rightmost points to the highest and lowest y. They are
  // joined as r forward, t backward, u forward and d backward, with each loop leaving out one end
  // so that a shared corner is not listed twice.
  const std::vector<int> t = sklansky_chain(s, 0, hi, -1, 1);
  const std::vector<int> r = sklansky_chain(s, n - 1, hi, -1, -1);
  std::vector<int> u = sklansky_chain(s, 0, lo, 1, -1);
  std::vector<int> d = sklansky_chain(s, n - 1, lo, 1, 1);

  std::vector<int> hull;
  for (std::size_t i = 0; i + 1 < r.size(); ++i) hull.push_back(r[i]);
  for (std::size_t i = t.size() - 1; i > 0; --i) hull.push_back(t[i]);
  // stop is a point next to an end on the high-y side and check is its counterpart on the low-y
  // side; -1 means there is none to compare.
  int stop = -1;
  if (t.size() > 2) {
    stop = t[1];
  } else if (r.size() > 2) {
    stop = r[r.size() - 2];
  }
  if (stop >= 0) {
    int check = -1;
    if (u.size() > 2) {
      check = u[1];
    } else if (u.size() + d.size() > 2) {
      check = d[2 - u.size()];
    }
    if (check == stop || (check >= 0 && s[check] == s[stop])) {
      // All points on one line: the lower part would repeat the upper one.
      if (u.size() > 2) u.resize(2);
      if (d.size() > 2) d.resize(2);
    }
  }
  for (std::size_t i = 0; i + 1 < u.size(); ++i) hull.push_back(u[i]);
  for (std::size_t i = d.size() - 1; i > 0; --i) hull.push_back(d[i]);
  for (int& h : hull) h = order[h];

  // Rotate so that the input indices run up or down where possible.
  const int c = static_cast<int>(hull.size());
  // For the square (0,0), (2,0), (2,2), (0,2) the joined hull is 2, 3, 0, 1. Minimum and maximum
  // are neighbours and the order ascends, so it is rotated to 0, 1, 2, 3.
  if (c >= 3) {
    int lt = 0, imin = 0, imax = 0;
    for (int i = 1; i < c; ++i) {
      lt += hull[i - 1] < hull[i] ? 1 : 0;
      // Two rises and two falls cannot be rotated into one run; lt then also fails the test below.
      if (lt > 1 && lt <= i - 2) break;
      if (hull[i] < hull[imin]) imin = i;
      if (hull[i] > hull[imax]) imax = i;
    }
    const int dist = std::abs(imax - imin);
    if ((dist == 1 || dist == c - 1) && (lt <= 1 || lt >= c - 2)) {
      const bool ascending = (imax + 1) % c == imin;
      const int i0 = ascending ? imin : imax;
      if (i0 > 0) {
        std::vector<int> rotated(c);
        int j = i0, i = 0;
        for (; i < c; ++i) {
          const int cur = rotated[i] = hull[j];
          const int next_j = j + 1 < c ? j + 1 : 0;
          // A break leaves i below c, so a partly filled rotation is thrown away and the hull
          // stays as it was.
          if (i < c - 1 && ascending != (cur < hull[next_j])) break;
          j = next_j;
        }
        if (i == c) hull = rotated;
      }
    }
  }
  return hull;
}

// Expects a hull of three or more points. Each step lays one side of the rectangle along a hull
// edge and measures the area, so m steps cover the sweep.
std::optional<OcrRotatedRect> rotating_calipers(const std::vector<OcrPoint>& h) {
  const std::size_t m = h.size();
  std::vector<OcrPoint> e(m);
  std::vector<float> inv(m);
  std::size_t left = 0, right = 0, bottom = 0, top = 0;
  for (std::size_t i = 0; i < m; ++i) {
    if (h[i].x < h[left].x) left = i;
    if (h[i].x > h[right].x) right = i;
    if (h[i].y < h[bottom].y) bottom = i;
    if (h[i].y > h[top].y) top = i;
    const OcrPoint next = h[(i + 1) % m];
    e[i] = {next.x - h[i].x, next.y - h[i].y};
    const float len = std::sqrt(e[i].x * e[i].x + e[i].y * e[i].y);
    if (len <= 1e-12f) return std::nullopt;
    inv[i] = 1.0f / len;
  }
  std::size_t seq[4] = {bottom, right, top, left};
  float smallest = 3.4028235e38f;
  struct Record {
    std::size_t left, bottom;
    float a, b, width, height;
  };
  std::optional<Record> rec;
  for (std::size_t step = 0; step < m; ++step) {
    // The edges at the four touching points are turned by 0, 90, 180 and 270 degrees into one
    // frame. The cross product below then finds the one needing the smallest turn, without
    // computing angles.
    const OcrPoint c[4] = {
        e[seq[0]],
        {e[seq[1]].y, -e[seq[1]].x},
        {-e[seq[2]].x, -e[seq[2]].y},
        {-e[seq[3]].y, e[seq[3]].x},
    };
    int best = 0;
    for (int k = 1; k < 4; ++k) {
      if (c[best].y * c[k].x > c[best].x * c[k].y) best = k;
    }
    const OcrPoint lead{e[seq[best]].x * inv[seq[best]], e[seq[best]].y * inv[seq[best]]};
    float a = 0, b = 0;
    switch (best) {
      case 0: a = lead.x; b = lead.y; break;
      case 1: a = lead.y; b = -lead.x; break;
      case 2: a = -lead.x; b = -lead.y; break;
      default: a = -lead.y; b = lead.x; break;
    }
    seq[best] = (seq[best] + 1) % m;
    const float width = (h[seq[1]].y - h[seq[3]].y) * b + (h[seq[1]].x - h[seq[3]].x) * a;
    const float height = a * (h[seq[2]].y - h[seq[0]].y) - b * (h[seq[2]].x - h[seq[0]].x);
    const float area = width * height;
    // On equal areas the later rectangle wins, which decides the reported angle. A NaN or infinite
    // area fails this test, so rec can stay empty.
    if (area <= smallest) {
      smallest = area;
      rec = Record{seq[3], seq[0], a, b, width, height};
    }
  }
  if (!rec) return std::nullopt;
  const float a = rec->a, b = rec->b;
  const float d = a * a + b * b;
  if (std::abs(d) <= 1e-12f) return std::nullopt;
  const OcrPoint pl = h[rec->left], pb = h[rec->bottom];
  // c1 describes the side through the left point and c2 the base through the bottom point; px, py
  // is where the two lines cross.
  const float c1 = pl.y * b + pl.x * a;
  const float c2 = pb.y * a - pb.x * b;
  const float px = (a * c1 - b * c2) / d;
  const float py = (c2 * a + c1 * b) / d;
  // The components are stored crosswise: the width vector is (u.x, v.y) and the height vector is
  // (v.x, u.y). That is why s0 and s1 mix u and v.
  const OcrPoint u{a * rec->width, a * rec->height};
  const OcrPoint v{-b * rec->height, b * rec->width};
  OcrRotatedRect out;
  out.center = {(v.x + u.x) * 0.5f + px, (v.y + u.y) * 0.5f + py};
  out.s0 = static_cast<float>(std::sqrt(static_cast<double>(v.x * v.x) + static_cast<double>(u.y * u.y)));
  out.s1 = static_cast<float>(std::sqrt(static_cast<double>(v.y * v.y) + static_cast<double>(u.x * u.x)));
  const float bw = b * rec->width, aw = a * rec->width;
  // The rectangle (0,0), (4,0), (4,2), (0,2) ends with a = 0, b = 1 and sides 4 and 2; the swap
  // reports it as s0 = 2, s1 = 4 at -90 degrees.
  if (bw > 0 && aw == 0) {
    std::swap(out.s0, out.s1);
    out.angle = -90.0f;
  } else {
    out.angle = static_cast<float>(std::atan2(static_cast<double>(aw), static_cast<double>(bw)) * -180.0 / M_PI);
  }
  return out;
}

}  // namespace

std::vector<OcrPoint> ocr_convex_hull(const std::vector<OcrPoint>& points) {
  if (points.size() < 3) return points;
  std::vector<OcrPoint> out;
  for (int i : convex_hull_indices(points)) out.push_back(points[i]);
  return out;
}

std::optional<OcrRotatedRect> ocr_min_area_rotated_rect(const std::vector<OcrPoint>& points) {
  if (points.size() < 3) return std::nullopt;
  const std::vector<OcrPoint> hull = ocr_convex_hull(points);
  if (hull.size() >= 3) return rotating_calipers(hull);
  OcrRotatedRect r;
  // A two-point hull is a segment, and its length goes to whichever side lies along it at the
  // chosen angle. With p - q = (1, 1), s1 gets the length and the angle is -45.
  if (hull.size() == 2) {
    const OcrPoint p = hull[0], q = hull[1];
    r.center = {(p.x + q.x) * 0.5f, (p.y + q.y) * 0.5f};
    const double dx = static_cast<double>(p.x) - q.x, dy = static_cast<double>(p.y) - q.y;
    const float length = static_cast<float>(std::sqrt(dx * dx + dy * dy));
    if (dx == 0) {
      r.s0 = length;
      r.angle = -90.0f;
    } else if (dy < 0) {
      r.s0 = length;
      r.angle = static_cast<float>(std::atan2(dy, dx) * 180.0 / M_PI);
    } else if (dy > 0) {
      r.s1 = length;
      r.angle = static_cast<float>(-std::atan2(dx, dy) * 180.0 / M_PI);
    } else {
      r.s1 = length;
      r.angle = -90.0f;
    }
    return r;
  }
  if (hull.empty()) return std::nullopt;
  r.center = hull[0];
  r.angle = -90.0f;
  return r;
}

// a and b are half the sine and cosine, so side lengths need no further halving. Centre (2, 1), s0
// = 2, s1 = 4 at -90 degrees gives about (4,2), (0,2), (0,0), (4,0).
OcrBox ocr_rect_corners(const OcrRotatedRect& rect) {
  const double rad = static_cast<double>(rect.angle) * M_PI / 180.0;
  const float b = static_cast<float>(std::cos(rad)) * 0.5f;
  const float a = static_cast<float>(std::sin(rad)) * 0.5f;
  const float cx = rect.center.x, cy = rect.center.y, s0 = rect.s0, s1 = rect.s1;
  return {{
      {cx - a * s1 - b * s0, cy + s1 * b - a * s0},
      {cx + a * s1 - b * s0, cy - s1 * b - a * s0},
      {cx + a * s1 + b * s0, cy - s1 * b + a * s0},
      {cx - a * s1 + b * s0, cy + s1 * b + a * s0},
  }};
}

std::optional<OcrMiniBox> ocr_min_area_rect(const std::vector<OcrPoint>& points) {
  const auto rect = ocr_min_area_rotated_rect(points);
  if (!rect) return std::nullopt;
  OcrBox c = ocr_rect_corners(*rect);
  std::stable_sort(c.begin(), c.end(), [](OcrPoint p, OcrPoint q) { return total_less(p.x, q.x); });
  OcrMiniBox out;
  // After sorting by x, the first two corners are the left pair. Comparing y within the pairs
  // yields top left, top right, bottom right, bottom left, with y growing downwards.
  const bool first_is_q0 = c[1].y > c[0].y;
  const bool second_is_q2 = c[3].y > c[2].y;
  out.corners = {first_is_q0 ? c[0] : c[1], second_is_q2 ? c[2] : c[3], second_is_q2 ? c[3] : c[2],
                 first_is_q0 ? c[1] : c[0]};
  out.short_side = (rect->s0 < rect->s1 || std::isnan(rect->s1)) ? rect->s0 : rect->s1;
  return out;
}

ScoredBoxes ocr_finish_boxes(ScoredBoxes in, std::size_t working_w, std::size_t working_h) {
  // The last valid coordinate is size - 1; the zero check keeps the unsigned subtraction from
  // wrapping.
  const float max_x = working_w ? static_cast<float>(working_w - 1) : 0.0f;
  const float max_y = working_h ? static_cast<float>(working_h - 1) : 0.0f;
  ScoredBoxes out;
  for (std::size_t i = 0; i < in.boxes.size(); ++i) {
    OcrBox q = in.boxes[i];
    std::stable_sort(q.begin(), q.end(), [](OcrPoint p, OcrPoint r) { return total_less(p.x, r.x); });
    OcrPoint tl = q[0], bl = q[1], tr = q[2], br = q[3];
    if (total_greater(q[0].y, q[1].y)) std::swap(tl, bl);
    if (total_greater(q[2].y, q[3].y)) std::swap(tr, br);
    OcrBox box{tl, tr, br, bl};
    for (auto& p : box) {
      p.x = std::floor(std::min(std::max(p.x, 0.0f), max_x));
      p.y = std::floor(std::min(std::max(p.y, 0.0f), max_y));
    }
    auto dist = [](OcrPoint a, OcrPoint b) {
      const float dx = a.x - b.x, dy = a.y - b.y;
      return std::sqrt(dx * dx + dy * dy);
    };
    const std::int32_t w = sat_cast<std::int32_t>(dist(box[0], box[1]));
    const std::int32_t h = sat_cast<std::int32_t>(dist(box[0], box[3]));
    // Sides are measured after flooring: x from 10.2 to 13.9 becomes 10 to 13, a width of 3, and
    // the box is dropped. Its score goes with it, keeping the two lists parallel.
    if (w > 3 && h > 3) {
      out.boxes.push_back(box);
      out.scores.push_back(in.scores[i]);
    }
  }
  return out;
}

ScoredBoxes ocr_order_boxes(ScoredBoxes in) {
  const std::size_t k = in.boxes.size();
  if (k <= 1) return in;
  std::vector<std::size_t> s(k);
  std::iota(s.begin(), s.end(), 0);
  std::stable_sort(s.begin(), s.end(),
                   [&](std::size_t a, std::size_t b) { return total_less(in.boxes[a][0].y, in.boxes[b][0].y); });
  std::vector<std::size_t> line(k, 0);
  for (std::size_t i = 1; i < k; ++i) {
    // The gap is taken to the previous box, not to the line's first, so tops at 0, 8 and 16 form
    // one line. Boxes at (50,0), (10,8), (5,20) come out as (10,8), (50,0), (5,20).
    const float step = in.boxes[s[i]][0].y - in.boxes[s[i - 1]][0].y;
    line[i] = line[i - 1] + (step >= 10.0f ? 1 : 0);
  }
  std::vector<std::size_t> pos(k);
  std::iota(pos.begin(), pos.end(), 0);
  std::stable_sort(pos.begin(), pos.end(), [&](std::size_t a, std::size_t b) {
    if (line[a] != line[b]) return line[a] < line[b];
    return total_less(in.boxes[s[a]][0].x, in.boxes[s[b]][0].x);
  });
  ScoredBoxes out;
  for (std::size_t p : pos) {
    out.boxes.push_back(in.boxes[s[p]]);
    out.scores.push_back(in.scores[s[p]]);
  }
  return out;
}

}  // namespace tessmark::ocr_engine
