// Validation of the OCR configuration record and the display texts of OcrError.
#include "ocr_engine/pipeline/config.h"

#include <charconv>
#include <cmath>

namespace tessmark::ocr_engine {

// kIo and kRuntime messages stand alone without a prefix. The return after the switch covers a
// kind value outside the enumerators.
std::string OcrError::display() const {
  switch (kind) {
    case OcrErrorKind::kInvalidConfig: return "invalid configuration: " + message;
    case OcrErrorKind::kFileNotFound: return "file not found: " + message;
    case OcrErrorKind::kInvalidImage: return "invalid image: " + message;
    case OcrErrorKind::kInvalidInput: return "invalid input: " + message;
    case OcrErrorKind::kDecode: return "decoding failed: " + message;
    case OcrErrorKind::kIo: return message;
    case OcrErrorKind::kRuntime: return message;
  }
  return message;
}

// Takes the digits and exponent from to_chars and places the decimal point by hand. NaN and
// infinities leave early because they have no exponent to parse.
std::string format_f32(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Shortest round-trip digits first, then spelled out without an exponent.
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back as the same
  // float, such as "4.5e-01" for 0.45.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  if (ec != std::errc{}) return "NaN";
  std::string sci(buf, end);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  // Separates the exponent from the digits: "4.5e-01" becomes exponent -1 and digits "45".
  const std::size_t e = sci.find('e');
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string digits = sci.substr(0, e);
  std::erase(digits, '.');
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Negative zero keeps its sign and prints as "-0".
  if (digits == "0") return sign + "0";
  // 0.05 is "5" with point -1, giving "0." + "0" + "5"; 2400 is "24" with point 4, giving "24" +
  // "00"; 1.5 is "15" with point 1, giving "1.5".
  const int point = exponent + 1;  // digits before the decimal point
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

// An empty list gives "[]".
std::string format_list(const std::vector<std::size_t>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

std::string format_shape(const std::array<std::size_t, 3>& shape) {
  return format_list({shape[0], shape[1], shape[2]});
}

namespace {

// The returned std::unexpected converts to the std::expected of the calling check, so a check can
// return it directly.
std::unexpected<OcrError> invalid(std::string message) {
  return ocr_fail(OcrErrorKind::kInvalidConfig, std::move(message));
}

bool in_unit_range(float v) { return v >= 0.0f && v <= 1.0f; }  // NaN fails

std::string range_message(const char* name, float v) {
  return std::string(name) + " must be in range [0, 1], got " + format_f32(v);
}

// An unset option passes; an explicit zero is what gets refused. The section, such as
// "det.runtime", is put before the field name so the message tells the two runtime records apart.
std::expected<void, OcrError> check_runtime(const OcrRuntimeOptions& rt, const char* section) {
  const std::pair<const char*, const std::optional<std::size_t>*> fields[] = {
      {"intra_threads", &rt.intra_threads},
      {"inter_threads", &rt.inter_threads},
      {"pool_threads", &rt.pool_threads},
  };
  for (const auto& [name, value] : fields) {
    if (value->has_value() && **value == 0) {
      return invalid(std::string(section) + "." + name + " must be greater than zero when set");
    }
  }
  return {};
}

}  // namespace

// Returns at the first failing check, so the order of the lines decides which message a record
// with several bad values yields. The two runtime sections come last.
std::expected<void, OcrError> ocr_validate_config(const OcrEngineConfig& c) {
  if (!in_unit_range(c.global.text_score)) return invalid(range_message("global.text_score", c.global.text_score));
  if (c.global.min_height == 0) return invalid("global.min_height must be greater than zero");
  if (c.global.min_side_len == 0) return invalid("global.min_side_len must be greater than zero");
  if (c.global.max_side_len == 0) return invalid("global.max_side_len must be greater than zero");
  // Equal limits are accepted.
  if (c.global.min_side_len > c.global.max_side_len) {
    return invalid("global.min_side_len (" + std::to_string(c.global.min_side_len) +
                   ") must be <= global.max_side_len (" + std::to_string(c.global.max_side_len) + ")");
  }
  if (c.global.width_height_ratio <= 0.0f) return invalid("global.width_height_ratio must be > 0");
  if (c.det.limit_side_len == 0) return invalid("det.limit_side_len must be greater than zero");
  if (!in_unit_range(c.det.thresh)) return invalid(range_message("det.thresh", c.det.thresh));
  if (!in_unit_range(c.det.box_thresh)) return invalid(range_message("det.box_thresh", c.det.box_thresh));
  if (c.det.max_candidates == 0) return invalid("det.max_candidates must be greater than zero");
  if (c.det.unclip_ratio <= 0.0f) return invalid("det.unclip_ratio must be > 0");
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // too. Zero passes because it is the value that turns the second detection off.
  if (!(c.det.fine_below_box_height >= 0.0f)) return invalid("det.fine_below_box_height must be >= 0");
  if (c.rec.rec_batch_num == 0) return invalid("rec.rec_batch_num must be greater than zero");
  if (c.rec.rec_parallel_runs == 0) return invalid("rec.rec_parallel_runs must be greater than zero");
  // Same form as above: NaN is refused, and zero passes as the setting that leaves spacing off.
  if (!(c.rec.space_gap_ratio >= 0.0f)) return invalid("rec.space_gap_ratio must be >= 0");
  if (!in_unit_range(c.rec.space_probability)) return invalid(range_message("rec.space_probability", c.rec.space_probability));
  // The channel count is fixed at 3, while height and width may be any nonzero values. The message
  // shows the whole shape, for example [1, 48, 320].
  if (c.rec.rec_img_shape[0] != 3) {
    return invalid("rec.rec_img_shape must start with channel=3, got " + format_shape(c.rec.rec_img_shape));
  }
  if (c.rec.rec_img_shape[1] == 0 || c.rec.rec_img_shape[2] == 0) {
    return invalid("rec.rec_img_shape must not contain zero values, got " + format_shape(c.rec.rec_img_shape));
  }
  // The error of the nested check is passed on unchanged, since it already names its section and
  // field.
  if (auto r = check_runtime(c.det.runtime, "det.runtime"); !r) return r;
  if (auto r = check_runtime(c.rec.runtime, "rec.runtime"); !r) return r;
  return {};
}

}  // namespace tessmark::ocr_engine
