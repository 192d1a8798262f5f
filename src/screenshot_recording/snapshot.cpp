// The HUD snapshot's JSON forms and the rules of the state: which snapshot wins, when it
// is shown, and which recording a clipboard item joins.
#include "screenshot_recording/screenshot_recording.h"

namespace tessmark::screenshot_recording {

namespace {

using Read = std::expected<void, std::string>;

// Words for a value's JSON type in error text. Whole numbers and fractions are told apart, so 5 is
// "integer" and 5.5 is "floating point"; what passes every test, an object above all, is a "map".
std::string type_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  if (v.is_number_float()) return "floating point";
  if (v.is_string()) return "string";
  if (v.is_array()) return "sequence";
  return "map";
}

// The failure for a value of the wrong type: a string under `epoch` gives "invalid type: string,
// expected u64 at `epoch`".
Read wrong(std::string_view key, const Json& v, std::string_view expected) {
  return std::unexpected("invalid type: " + type_name(v) + ", expected " + std::string(expected) + " at `" +
                         std::string(key) + "`");
}

// A null pointer means the key is absent, while a key holding JSON null gives a pointer to that
// null; read_opt_text treats the two alike, the other readers do not. The pointer looks into the
// object, so it must not outlive it. Callers make sure first that they hold an object.
const Json* field(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Read missing(std::string_view key) { return std::unexpected("missing field `" + std::string(key) + "`"); }

// Unsigned storage is tried first, so values above the signed 64-bit range are taken whole. A
// signed value passes when it is not negative; -1 and 3.0 are both refused as not being a u64.
Read read_u64(const Json& o, std::string_view key, std::uint64_t& out) {
  const Json* v = field(o, key);
  if (!v) return missing(key);
  if (v->is_number_unsigned()) out = v->get<std::uint64_t>();
  else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) out = static_cast<std::uint64_t>(v->get<std::int64_t>());
  else return wrong(key, *v, "u64");
  return {};
}

Read read_bool(const Json& o, std::string_view key, bool& out) {
  const Json* v = field(o, key);
  if (!v) return missing(key);
  if (!v->is_boolean()) return wrong(key, *v, "a boolean");
  out = v->get<bool>();
  return {};
}

Read read_text(const Json& o, std::string_view key, std::string& out) {
  const Json* v = field(o, key);
  if (!v) return missing(key);
  if (!v->is_string()) return wrong(key, *v, "a string");
  out = v->get<std::string>();
  return {};
}

// Absent and null both leave `out` untouched, which is nullopt in the fresh structs the callers
// pass. Anything else that is not a string fails the read.
Read read_opt_text(const Json& o, std::string_view key, std::optional<std::string>& out) {
  const Json* v = field(o, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return wrong(key, *v, "a string");
  out = v->get<std::string>();
  return {};
}

// The object itself is required, its keys are not: an empty one leaves the defaults of
// RecordingSources, screenshot on and the other three off. A key that is present must be a
// boolean, so null is an error here. `path_reference` keeps its underscore, unlike the camel-case
// keys of the snapshot.
Read read_sources(const Json& o, RecordingSources& out) {
  const Json* v = field(o, "sources");
  if (!v) return missing("sources");
  if (!v->is_object()) return wrong("sources", *v, "struct RecordingSources");
  for (auto [key, target] : {std::pair<const char*, bool*>{"screenshot", &out.screenshot}, {"paste", &out.paste},
                             {"path_reference", &out.path_reference}, {"clipboard", &out.clipboard}}) {
    const Json* b = field(*v, key);
    if (!b) continue;
    if (!b->is_boolean()) return wrong(key, *b, "a boolean");
    *target = b->get<bool>();
  }
  return {};
}

// The error names the key but not the position of the item in the list.
Read read_item(const Json& o, RecordingItem& out) {
  if (!o.is_object()) return wrong("items", o, "struct RecordingItem");
  if (auto r = read_text(o, "id", out.id); !r) return r;
  if (auto r = read_text(o, "kind", out.kind); !r) return r;
  if (auto r = read_text(o, "status", out.status); !r) return r;
  if (auto r = read_text(o, "preview", out.preview); !r) return r;
  if (auto r = read_opt_text(o, "text", out.text); !r) return r;
  return read_text(o, "format", out.format);
}

// An unset value is written as null instead of being left out, so the key is there in every
// snapshot.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::expected<RecordingHudSnapshot, std::string> decode_snapshot(const Json& value,
                                                                 const std::vector<RepeatedJsonKey>& repeated) {
  // A parsed object holds one value per key, so a repetition can be learnt from the caller's list
  // alone. It is checked before anything is read, and the first entry is the one reported.
  if (!repeated.empty()) return std::unexpected("duplicate field `" + repeated.front().key + "`");
  if (!value.is_object()) return std::unexpected("invalid type: " + type_name(value) + ", expected struct RecordingHudSnapshot");
  RecordingHudSnapshot s;
  // One result is reused for the whole chain and the first failure ends it. The snapshot is a
  // local until the end, so a failed read never hands out a half-filled one.
  Read r;
  if (r = read_u64(value, "epoch", s.epoch); !r) return std::unexpected(r.error());
  if (r = read_u64(value, "revision", s.revision); !r) return std::unexpected(r.error());
  if (r = read_opt_text(value, "sessionId", s.session_id); !r) return std::unexpected(r.error());
  if (r = read_sources(value, s.sources); !r) return std::unexpected(r.error());
  const Json* items = field(value, "items");
  if (!items) return std::unexpected(missing("items").error());
  if (!items->is_array()) return std::unexpected(wrong("items", *items, "a sequence").error());
  for (const Json& i : *items) {
    RecordingItem item;
    if (r = read_item(i, item); !r) return std::unexpected(r.error());
    s.items.push_back(std::move(item));
  }
  if (r = read_text(value, "phase", s.phase); !r) return std::unexpected(r.error());
  if (r = read_opt_text(value, "mode", s.mode); !r) return std::unexpected(r.error());
  if (r = read_u64(value, "count", s.count); !r) return std::unexpected(r.error());
  if (r = read_u64(value, "readyCount", s.ready_count); !r) return std::unexpected(r.error());
  if (r = read_u64(value, "pendingCount", s.pending_count); !r) return std::unexpected(r.error());
  if (r = read_bool(value, "capturePending", s.capture_pending); !r) return std::unexpected(r.error());
  if (r = read_bool(value, "hudVisible", s.hud_visible); !r) return std::unexpected(r.error());
  if (r = read_bool(value, "hudExpanded", s.hud_expanded); !r) return std::unexpected(r.error());
  if (r = read_bool(value, "hideOnCapture", s.hide_on_capture); !r) return std::unexpected(r.error());
  if (r = read_bool(value, "showTooltips", s.show_tooltips); !r) return std::unexpected(r.error());
  if (r = read_text(value, "language", s.language); !r) return std::unexpected(r.error());
  if (r = read_text(value, "shortcut", s.shortcut); !r) return std::unexpected(r.error());
  if (r = read_text(value, "theme", s.theme); !r) return std::unexpected(r.error());
  return s;
}

// The keys are those decode_snapshot reads, and null for an unset text reads back as unset, so a
// snapshot survives the round trip. A new field has to be added on both sides, since most keys are
// required by the reader.
Json encode_snapshot(const RecordingHudSnapshot& s) {
  Json items = Json::array();
  for (const auto& i : s.items)
    items.push_back(Json{{"id", i.id}, {"kind", i.kind}, {"status", i.status}, {"preview", i.preview},
                         {"text", opt(i.text)}, {"format", i.format}});
  Json out = Json::object();
  out["epoch"] = s.epoch;
  out["revision"] = s.revision;
  out["sessionId"] = opt(s.session_id);
  out["sources"] = Json{{"screenshot", s.sources.screenshot}, {"paste", s.sources.paste},
                        {"path_reference", s.sources.path_reference}, {"clipboard", s.sources.clipboard}};
  out["items"] = std::move(items);
  out["phase"] = s.phase;
  out["mode"] = opt(s.mode);
  out["count"] = s.count;
  out["readyCount"] = s.ready_count;
  out["pendingCount"] = s.pending_count;
  out["capturePending"] = s.capture_pending;
  out["hudVisible"] = s.hud_visible;
  out["hudExpanded"] = s.hud_expanded;
  out["hideOnCapture"] = s.hide_on_capture;
  out["showTooltips"] = s.show_tooltips;
  out["language"] = s.language;
  out["shortcut"] = s.shortcut;
  out["theme"] = s.theme;
  return out;
}

// With `hide_on_capture` set, the window is unwanted while `capture_pending` is true and wanted
// again once a snapshot clears it. Any phase text other than exactly "idle" counts as active, the
// empty one included.
bool should_display(const RecordingHudSnapshot& s) {
  return s.phase != "idle" && s.hud_visible && !(s.hide_on_capture && s.capture_pending);
}

// The expanded form grows by 82 for each item up to three: no items give a height of 222, two give
// 386, and five give 468, the same as three.
std::pair<double, double> hud_logical_size(const RecordingHudSnapshot& s) {
  if (!s.hud_expanded) return {352, 116};
  const std::size_t shown = std::min<std::size_t>(s.items.size(), 3);
  return {452, 222.0 + 82.0 * static_cast<double>(shown)};
}

// The epoch outranks the revision: with (2, 9) stored, (3, 0) is taken and (2, 8) refused. An
// equal pair replaces the stored snapshot and also returns true. Comparing and storing happen
// under one lock, so two callers cannot both win against the same old snapshot.
bool RecordingHudState::accept_snapshot(const RecordingHudSnapshot& candidate) {
  std::lock_guard lock(snapshot_mutex_);
  if (latest_) {
    if (candidate.epoch < latest_->epoch) return false;
    if (candidate.epoch == latest_->epoch && candidate.revision < latest_->revision) return false;
  }
  latest_ = candidate;
  return true;
}

// Returns a copy, so the caller can go on working with it after the lock is released, though a
// newer snapshot may have been accepted by then.
std::optional<RecordingHudSnapshot> RecordingHudState::current_snapshot() const {
  std::lock_guard lock(snapshot_mutex_);
  return latest_;
}

// The pair and the display rule are judged under one lock, hence against the same snapshot. Before
// the first snapshot the answer is false.
bool RecordingHudState::is_rendered_revision_current(std::uint64_t epoch, std::uint64_t revision) const {
  std::lock_guard lock(snapshot_mutex_);
  return latest_ && latest_->epoch == epoch && latest_->revision == revision && should_display(*latest_);
}

// The phase must be exactly "recording" and the clipboard source switched on. The result is also
// empty when such a snapshot carries no session id, so callers cannot tell the cases apart.
std::optional<std::string> RecordingHudState::clipboard_recording_session() const {
  std::lock_guard lock(snapshot_mutex_);
  if (!latest_ || latest_->phase != "recording" || !latest_->sources.clipboard) return std::nullopt;
  return latest_->session_id;
}

}  // namespace tessmark::screenshot_recording
