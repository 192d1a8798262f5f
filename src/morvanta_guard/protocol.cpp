// The worker's JSON lines, both directions, read strictly (no unknown, missing or repeated members).
#include "morvanta_guard/morvanta_guard.h"
#include <algorithm>
#include <map>

#include "support/json.h"
#include "support/strict_json.h"

namespace tessmark::morvanta_guard {
namespace {

// Messages between the two sides are turned into single JSON lines and back, with one writer and
// one parser for each direction. The parsers first read the line into a JsonValue tree, then use
// members to check the set of names and as_u64 to accept only whole, non-negative numbers that fit
// 64 bits. Pointers returned by members lead into that tree, so it must stay alive while they are
// used. A parser gives either a complete message or one fixed error code for its direction.
std::optional<std::uint64_t> as_u64(const JsonValue& v) {
  if (v.type != JsonValue::Type::kNumber || !v.is_integer || v.is_negative || !v.magnitude_fits) return std::nullopt;
  return v.magnitude;
}

// Members by name, each at most once and all known; nullopt on a violation.
std::optional<std::map<std::string, const JsonValue*>> members(const JsonValue& obj,
                                                               std::initializer_list<std::string_view> known) {
  if (obj.type != JsonValue::Type::kObject) return std::nullopt;
  std::map<std::string, const JsonValue*> out;
  for (const auto& m : obj.members) {
    // The check for an existing name comes before the store, so a repeated member is refused
    // instead of replacing the first.
    if (std::ranges::find(known, m.name) == known.end() || out.contains(m.name)) return std::nullopt;
    out[m.name] = &m.value;
  }
  return out;
}

}  // namespace

// Two forms are accepted: an object with id and text, or a two-element array in that order, such
// as [7, "abc"]. The writer below produces only the object.
std::expected<WorkerRequest, std::string> parse_worker_request(std::string_view line) {
  auto v = json_read_strict(line);
  const std::string bad = "privacy_model_invalid_request";
  if (!v) return std::unexpected(bad);
  const JsonValue *id = nullptr, *text = nullptr;
  if (v->type == JsonValue::Type::kArray) {
    if (v->items.size() != 2) return std::unexpected(bad);
    id = &v->items[0], text = &v->items[1];
  } else {
    auto m = members(*v, {"id", "text"});
    // Names are already known and unique, so a count of 2 proves that both are present and the at
    // calls below cannot throw.
    if (!m || m->size() != 2) return std::unexpected(bad);
    id = m->at("id"), text = m->at("text");
  }
  auto n = as_u64(*id);
  if (!n || text->type != JsonValue::Type::kString) return std::unexpected(bad);
  return WorkerRequest{*n, text->text};
}

std::string worker_request_line(const WorkerRequest& request) {
  Json j = Json::object();
  j["id"] = request.id;
  j["text"] = request.text;
  // JSON escapes a line feed inside a string, so the one added here is the only one and marks the
  // end of the message.
  return j.dump() + "\n";
}

std::expected<WorkerMessage, std::string> parse_worker_message(std::string_view line) {
  const std::string bad = "privacy_model_invalid_response";
  auto v = json_read_strict(line);
  if (!v || v->type != JsonValue::Type::kObject) return std::unexpected(bad);
  const JsonValue* type = nullptr;
  // The type is looked up first because it decides which other members are allowed. Should it
  // occur twice, the members call in the chosen branch refuses the message.
  for (const auto& m : v->members)
    if (m.name == "type") type = &m.value;
  if (!type || type->type != JsonValue::Type::kString) return std::unexpected(bad);
  WorkerMessage msg;
  if (type->text == "ready") {
    auto m = members(*v, {"type", "protocol"});
    if (!m || m->size() != 2) return std::unexpected(bad);
    auto p = as_u64(*m->at("protocol"));
    // The version must fit one byte: 255 passes and 256 does not. Whether it is the expected
    // version is left to the caller.
    if (!p || *p > 255) return std::unexpected(bad);
    msg.type = WorkerMessage::Type::kReady, msg.protocol = *p;
    return msg;
  }
  if (type->text == "error") {
    auto m = members(*v, {"type", "id", "error"});
    // No count is checked here, because id may be absent; only the error text is required.
    if (!m || !m->contains("error") || m->at("error")->type != JsonValue::Type::kString) return std::unexpected(bad);
    msg.type = WorkerMessage::Type::kError, msg.error = m->at("error")->text;
    // A missing id and a null id mean the same: the error belongs to no particular request, and
    // msg.id stays empty.
    if (m->contains("id") && !m->at("id")->is_null()) {
      auto id = as_u64(*m->at("id"));
      if (!id) return std::unexpected(bad);
      msg.id = *id;
    }
    return msg;
  }
  if (type->text == "result") {
    auto m = members(*v, {"type", "id", "categories", "spans"});
    // All four members are required, so unlike an error, a result must name its request.
    if (!m || m->size() != 4) return std::unexpected(bad);
    auto id = as_u64(*m->at("id"));
    const JsonValue& cats = *m->at("categories");
    const JsonValue& spans = *m->at("spans");
    if (!id || cats.type != JsonValue::Type::kArray || spans.type != JsonValue::Type::kArray)
      return std::unexpected(bad);
    msg.type = WorkerMessage::Type::kResult, msg.id = *id;
    for (const auto& c : cats.items) {
      if (c.type != JsonValue::Type::kString) return std::unexpected(bad);
      msg.result.categories.push_back(c.text);
    }
    for (const auto& s : spans.items) {
      // Each span is held to the same strictness as the outer object: exactly these three members,
      // once each.
      auto sm = members(s, {"start", "end", "category"});
      if (!sm || sm->size() != 3) return std::unexpected(bad);
      auto start = as_u64(*sm->at("start")), end = as_u64(*sm->at("end"));
      if (!start || !end || sm->at("category")->type != JsonValue::Type::kString) return std::unexpected(bad);
      msg.result.spans.push_back({*start, *end, sm->at("category")->text});
    }
    return msg;
  }
  // Types other than the three above are refused, not skipped.
  return std::unexpected(bad);
}

std::string worker_message_line(const WorkerMessage& message) {
  Json j = Json::object();
  switch (message.type) {
    case WorkerMessage::Type::kReady:
      j["type"] = "ready";
      j["protocol"] = message.protocol;
      break;
    case WorkerMessage::Type::kError:
      j["type"] = "error";
      // An absent id is written as null, which parse_worker_message reads back as absent.
      j["id"] = message.id ? Json(*message.id) : Json();
      j["error"] = message.error;
      break;
    case WorkerMessage::Type::kResult: {
      j["type"] = "result";
      // The parser insists on a number here, so a result without an id is written with 0 and not
      // null.
      j["id"] = message.id.value_or(0);
      j["categories"] = message.result.categories;
      Json spans = Json::array();
      for (const auto& s : message.result.spans) {
        Json o = Json::object();
        o["start"] = s.start;
        o["end"] = s.end;
        o["category"] = s.category;
        spans.push_back(std::move(o));
      }
      j["spans"] = std::move(spans);
      break;
    }
  }
  return j.dump() + "\n";
}

}  // namespace tessmark::morvanta_guard
