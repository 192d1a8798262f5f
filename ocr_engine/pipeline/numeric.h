// Numeric conversions shared by the OCR kernels: saturating float-to-integer casts,
// half-to-even rounding and the millisecond form of a monotonic duration.
#pragma once
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tessmark::ocr_engine {

// Truncates toward zero and saturates at the bounds of To; NaN gives 0.
template <class To, class From>
inline To sat_cast(From v) {
  if (std::isnan(v)) return To{0};
  const long double x = std::trunc(static_cast<long double>(v));
  if (x <= static_cast<long double>(std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (x >= static_cast<long double>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(x);
}

// Rounds half to even (the default floating-point rounding mode; never changed here).
inline float rint_even(float v) { return std::nearbyint(v); }
inline double rint_even(double v) { return std::nearbyint(v); }

inline std::int16_t sat_i16_round(float v) { return sat_cast<std::int16_t>(rint_even(v)); }

// Duration in milliseconds as (seconds + nanoseconds / 1e9) * 1000, in f32 arithmetic.
inline float elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  const auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  const float secs = static_cast<float>(ns_total / 1'000'000'000);
  const float nanos = static_cast<float>(ns_total % 1'000'000'000);
  return (secs + nanos / 1'000'000'000.0f) * 1000.0f;
}

// IEEE 754 total-order key of an f32, for stable sorts that must also order NaNs.
inline std::int32_t total_order_key(float v) {
  std::int32_t bits;
  static_assert(sizeof(bits) == sizeof(v));
  __builtin_memcpy(&bits, &v, sizeof(bits));
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}
inline bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }
inline bool total_greater(float a, float b) { return total_order_key(a) > total_order_key(b); }

}  // namespace tessmark::ocr_engine
