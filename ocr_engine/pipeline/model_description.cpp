// Reading a model description; see model_description.h.
#include "ocr_engine/pipeline/model_description.h"

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tessmark::ocr_engine {

namespace {

using nlohmann::json;

std::unexpected<OcrError> bad(const std::string& what) {
  return ocr_fail(OcrErrorKind::kInvalidConfig, "model description: " + what);
}

using Setter = std::function<bool(const json&, OcrEngineConfig&)>;

// Builds a setter that remembers which section and member to write. The type is tested before get,
// which would throw on a mismatch; on false the config is untouched. A size takes 960 but not -5
// or 960.0, while a float member also takes a whole number. Ranges are not checked here.
template <class Section, class T>
Setter field(Section OcrEngineConfig::*section, T Section::*member) {
  return [section, member](const json& v, OcrEngineConfig& c) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return false;
    } else if constexpr (std::is_same_v<T, std::size_t>) {
      if (!v.is_number_unsigned()) return false;
    } else {
      if (!v.is_number()) return false;
    }
    (c.*section).*member = v.get<T>();
    return true;
  };
}

// The table doubles as the list of permitted keys: a setting without a row is rejected by the
// parser. It is built on the first call and lives until exit, so the returned reference stays
// valid.
const std::map<std::string, std::map<std::string, Setter>>& sections() {
  static const std::map<std::string, std::map<std::string, Setter>> table{
      {"detection",
       {{"limit_type", field(&OcrEngineConfig::det, &DetConfig::limit_type)},
        {"limit_side_len", field(&OcrEngineConfig::det, &DetConfig::limit_side_len)},
        {"thresh", field(&OcrEngineConfig::det, &DetConfig::thresh)},
        {"box_thresh", field(&OcrEngineConfig::det, &DetConfig::box_thresh)},
        {"unclip_ratio", field(&OcrEngineConfig::det, &DetConfig::unclip_ratio)},
        {"fine_limit_side_len", field(&OcrEngineConfig::det, &DetConfig::fine_limit_side_len)},
        {"fine_below_box_height", field(&OcrEngineConfig::det, &DetConfig::fine_below_box_height)},
        {"fine_above_side_len", field(&OcrEngineConfig::det, &DetConfig::fine_above_side_len)}}},
      {"image", {{"max_side_len", field(&OcrEngineConfig::global, &GlobalConfig::max_side_len)}}},
      {"recognition",
       {{"space_gap_ratio", field(&OcrEngineConfig::rec, &RecConfig::space_gap_ratio)},
        {"space_probability", field(&OcrEngineConfig::rec, &RecConfig::space_probability)}}},
  };
  return table;
}

}  // namespace

OcrResult<OcrModelDescription> ocr_parse_model_description(std::string_view text, const OcrEngineConfig& base) {
  // The false argument turns parse errors into a discarded value instead of an exception.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return bad("not a JSON object");
  OcrModelDescription out;
  // Starting from base means that settings the text leaves out keep the caller's values.
  out.config = base;
  for (const auto& [key, value] : doc.items()) {
    if (key == "name") {
      if (!value.is_string() || value.get<std::string>().empty()) return bad("\"name\" must be a non-empty text");
      out.name = value.get<std::string>();
      continue;
    }
    const auto section = sections().find(key);
    if (section == sections().end()) return bad("unknown key \"" + key + "\"");
    if (!value.is_object()) return bad("\"" + key + "\" must be an object");
    for (const auto& [name, v] : value.items()) {
      const auto setter = section->second.find(name);
      if (setter == section->second.end()) return bad("unknown key \"" + key + "." + name + "\"");
      if (!setter->second(v, out.config)) return bad("\"" + key + "." + name + "\" has the wrong type");
    }
  }
  // Only an absent name gets here, as an empty one was refused in the loop.
  if (out.name.empty()) return bad("\"name\" is missing");
  // Copied after the loop so that the run defaults follow the overrides: a detection.box_thresh of
  // 0.5 ends up in both config and run. The text_score, use_det and use_rec values have no row in
  // the table and so come from base.
  out.run.box_thresh = out.config.det.box_thresh;
  out.run.unclip_ratio = out.config.det.unclip_ratio;
  out.run.text_score = out.config.global.text_score;
  out.run.use_det = out.config.global.use_det;
  out.run.use_rec = out.config.global.use_rec;
  return out;
}

OcrResult<OcrModelDescription> ocr_read_model_description(const std::filesystem::path& path, const OcrEngineConfig& base) {
  std::ifstream in(path, std::ios::binary);
  // Every failure to open is reported this way, including a file that exists but may not be read.
  if (!in) return ocr_fail(OcrErrorKind::kFileNotFound, path.string());
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file passes this test and is then refused by the parser as not a JSON object.
  if (in.bad()) return ocr_fail(OcrErrorKind::kIo, "failed to read " + path.string());
  return ocr_parse_model_description(text.str(), base);
}

}  // namespace tessmark::ocr_engine
