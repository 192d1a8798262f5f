// The change record and its parts (organisation, group change, content and versions, image,
// annotation, transfer group): one written form each and strict readers.
#include "lan_sync/wire/records.h"

namespace tessmark::lan_sync {
namespace {

// Turns a SyncChange and its nested parts into JSON text, and parsed JsonValue trees back into
// them. On the way out, sync_change_serialize hands one BoundedJsonWriter down to the write_
// helpers, and a false from a helper stops the writing and travels back up. On the way in,
// sync_change_deserialize calls a reader for each nested part, and the first failure ends the
// read. The key tables tie both ways together: a reader addresses its fields by position in its
// table, so reordering a table means changing the indexes in that reader too. The limits in
// change_checks.h are not applied here.
constexpr std::string_view kChangeKeys[] = {
    "collected", "organization", "key", "recordKind", "created", "timestamp", "content",
    "text", "image", "favorite", "annotation", "file", "group"};
constexpr std::string_view kOrganizationKeys[] = {
    "selectionGeneration", "selectionRule", "selected", "group", "pins", "tags", "note"};
constexpr std::string_view kSyncGroupKeys[] = {"key", "name", "position", "createdAtMs"};
constexpr std::string_view kContentKeys[] = {
    "timestamp", "result", "ocrStatus", "promptName", "promptText", "engine", "model", "versions"};
constexpr std::string_view kVersionKeys[] = {
    "id", "result", "promptName", "promptText", "timestamp", "engine", "model"};
constexpr std::string_view kImageKeys[] = {"sha256", "data"};
constexpr std::string_view kAnnotationKeys[] = {
    "document", "rendered", "sourceWidth", "sourceHeight", "outputWidth", "outputHeight"};
constexpr std::string_view kTransferGroupKeys[] = {
    "id", "sourceId", "name", "position", "count", "createdAtMs"};
// Entry i is the name of the SyncRecordKind whose value is i; both conversion functions below rely
// on that, so the order here must follow the enum.
constexpr std::string_view kRecordKindNames[] = {"ocr", "paste_text", "paste_image", "path_file"};

// A closed name given as a string or, in object form, as a one-member object whose value
// is null ({"set":null}).
LanResult<std::string> closed_name(const JsonValue& v, std::string_view what, bool allow_object) {
  if (v.type == JsonValue::Type::kString) return v.text;
  // {"ocr":null} yields "ocr", while {}, {"ocr":1} and an object with two members fall through to
  // the error. Whether the name is a known one is left to the caller.
  if (allow_object && v.type == JsonValue::Type::kObject && v.members.size() == 1 &&
      v.members[0].value.is_null())
    return v.members[0].name;
  return lan_fail_described("invalid value for " + std::string(what) + ": expected a name");
}

enum class Tag { kClear, kSet };

// The comparison is exact, so "Set" and an empty name both fail; what only names the record in the
// error text.
LanResult<Tag> tag_from_name(const std::string& name, std::string_view what) {
  if (name == "clear") return Tag::kClear;
  if (name == "set") return Tag::kSet;
  return lan_fail_described("unknown " + std::string(what) + " kind \"" + name + "\", expected clear or set");
}

// The shared shape of AnnotationChange and GroupChange: "kind" and "value" side by side in
// either order, or the two-element array [kind, value]. Returns the tag and the value
// (nullptr for a clear without "value").
struct TaggedParts {
  Tag tag = Tag::kClear;
  // Points into the parsed tree and owns nothing, so the JsonValue given to tagged_parts must
  // outlive this struct.
  const JsonValue* value = nullptr;
};

LanResult<TaggedParts> tagged_parts(const JsonValue& v, std::string_view what) {
  TaggedParts parts;
  if (v.type == JsonValue::Type::kArray) {
    // The array form has no optional tail: a clear must be written ["clear",null], whereas the
    // object form may leave the value out.
    if (v.items.size() != 2)
      return lan_fail_described("invalid length for " + std::string(what) + ": expected 2 elements");
    std::string name;
    // Passing false limits the array form to a plain string as its kind; [{"set":null},x] is
    // refused.
    LAN_TRY_ASSIGN(name, closed_name(v.items[0], what, false));
    LAN_TRY_ASSIGN(parts.tag, tag_from_name(name, what));
    parts.value = &v.items[1];
  } else if (v.type == JsonValue::Type::kObject) {
    const JsonValue* kind = nullptr;
    const JsonValue* value = nullptr;
    for (const auto& [name, member] : v.members) {
      // Picks which of the two pointers this member fills. Because each starts as nullptr, a
      // filled slot doubles as the sign of a repeated member: {"kind":"set","kind":"clear"} fails
      // on the second "kind" instead of letting the last one win.
      const JsonValue** slot = name == "kind" ? &kind : name == "value" ? &value : nullptr;
      if (slot == nullptr)
        return lan_fail_described("unknown member \"" + name + "\" in " + std::string(what) + ", expected kind, value");
      if (*slot != nullptr) return lan_fail_described("duplicate member \"" + name + "\" in " + std::string(what));
      *slot = &member;
    }
    // Can only be tested after the loop, since "value" may come before "kind".
    if (kind == nullptr) return lan_fail_described("missing member \"kind\" in " + std::string(what));
    std::string name;
    // Here the kind may also take its object form, so {"kind":{"set":null},"value":x} reads the
    // same as {"kind":"set","value":x}.
    LAN_TRY_ASSIGN(name, closed_name(*kind, what, true));
    LAN_TRY_ASSIGN(parts.tag, tag_from_name(name, what));
    parts.value = value;
  } else {
    return lan_fail_described("invalid type for " + std::string(what));
  }
  // Both input forms meet here and leave with one guarantee: a clear carries nullptr and a set
  // carries a non-null pointer, which is why the callers dereference value for a set without
  // testing it.
  if (parts.tag == Tag::kClear) {
    // {"kind":"clear"} and {"kind":"clear","value":null} both pass; a clear that brings real data
    // is refused, not silently stripped of it.
    if (!json_absent_or_null(parts.value))
      return lan_fail_described("invalid value for a clear " + std::string(what) + ": expected null");
    parts.value = nullptr;
  } else if (parts.value == nullptr) {
    // Only a missing "value" is caught here. A set whose value is JSON null still has a pointer,
    // so it goes on to the reader of that value.
    return lan_fail_described("missing member \"value\" in " + std::string(what));
  }
  return parts;
}

LanResult<SyncGroup> sync_group_deserialize(const JsonValue& v) {
  RecordFields f;
  LAN_TRY_ASSIGN(f, json_record_fields(v, "SyncGroup", kSyncGroupKeys, 3));
  SyncGroup g;
  // Has to run before the reads below, which dereference f[0] to f[2]. The fourth key,
  // createdAtMs, is optional and left out of the loop.
  for (std::size_t i = 0; i < 3; ++i) LAN_TRY(json_require(f[i], kSyncGroupKeys[i]));
  LAN_TRY_ASSIGN(g.key, json_take_string(*f[0], "key"));
  LAN_TRY_ASSIGN(g.name, json_take_string(*f[1], "name"));
  LAN_TRY_ASSIGN(g.position, json_take_u64(*f[2], "position"));
  // Optional readers get the pointer itself, which is null for an absent member, while required
  // ones get the dereferenced value.
  LAN_TRY_ASSIGN(g.created_at_ms, json_take_opt_i64(f[3], "createdAtMs"));
  return g;
}

LanResult<SyncAnnotation> sync_annotation_deserialize(const JsonValue& v) {
  RecordFields f;
  LAN_TRY_ASSIGN(f, json_record_fields(v, "SyncAnnotation", kAnnotationKeys, 6));
  if (f[0] == nullptr) return lan_fail_described("missing member \"document\"");  // null is a document
  // Starts at 1 because "document" was tested on its own above, for absence alone; the five
  // remaining members take the usual requirement check.
  for (std::size_t i = 1; i < 6; ++i) LAN_TRY(json_require(f[i], kAnnotationKeys[i]));
  SyncAnnotation a;
  a.document = json_value_to_json(*f[0]);
  LAN_TRY_ASSIGN(a.rendered, sync_image_deserialize(*f[1]));
  LAN_TRY_ASSIGN(a.source_width, json_take_u32(*f[2], "sourceWidth"));
  LAN_TRY_ASSIGN(a.source_height, json_take_u32(*f[3], "sourceHeight"));
  LAN_TRY_ASSIGN(a.output_width, json_take_u32(*f[4], "outputWidth"));
  LAN_TRY_ASSIGN(a.output_height, json_take_u32(*f[5], "outputHeight"));
  return a;
}

bool write_sync_image(BoundedJsonWriter& w, const SyncImage& image) {
  JsonObjectWriter o(w);
  return o.str_field("sha256", image.sha256) && o.str_field("data", image.data) && o.end();
}

bool write_versions(BoundedJsonWriter& w, const std::vector<SyncVersion>& versions) {
  if (!w.raw("[")) return false;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const auto& v = versions[i];
    // The comma goes out before the object writer for this element is created, so it lands between
    // two elements: two versions give [{...},{...}] and an empty list gives [].
    if (i && !w.raw(",")) return false;
    JsonObjectWriter o(w);
    if (!(o.str_field("id", v.id) && o.str_field("result", v.result) &&
          o.option_str_field("promptName", v.prompt_name) &&
          o.option_str_field("promptText", v.prompt_text) && o.int_field("timestamp", v.timestamp) &&
          o.option_str_field("engine", v.engine) && o.option_str_field("model", v.model) && o.end()))
      return false;
  }
  return w.raw("]");
}

bool write_content(BoundedJsonWriter& w, const SyncContent& c) {
  JsonObjectWriter o(w);
  return o.int_field("timestamp", c.timestamp) && o.str_field("result", c.result) &&
         o.option_str_field("ocrStatus", c.ocr_status) &&
         o.option_str_field("promptName", c.prompt_name) &&
         o.option_str_field("promptText", c.prompt_text) && o.option_str_field("engine", c.engine) &&
         o.option_str_field("model", c.model) && o.key("versions") && write_versions(w, c.versions) &&
         o.end();
}

bool write_annotation(BoundedJsonWriter& w, const AnnotationChange& a) {
  JsonObjectWriter o(w);
  // A clear is written without "value", which tagged_parts accepts on the way back in.
  if (!a.set) return o.str_field("kind", "clear") && o.end();
  const SyncAnnotation& s = *a.set;
  if (!o.str_field("kind", "set") || !o.key("value")) return false;
  // A second object nested in o on the same writer. It must be ended before o, hence v.end() ahead
  // of o.end() in the chain; the && order is also the order of members in the text.
  JsonObjectWriter v(w);
  return v.key("document") && w.json(s.document) && v.key("rendered") &&
         write_sync_image(w, s.rendered) && v.uint_field("sourceWidth", s.source_width) &&
         v.uint_field("sourceHeight", s.source_height) &&
         v.uint_field("outputWidth", s.output_width) &&
         v.uint_field("outputHeight", s.output_height) && v.end() && o.end();
}

bool write_transfer_group(BoundedJsonWriter& w, const TransferGroup& g) {
  JsonObjectWriter o(w);
  if (!(o.str_field("id", g.id) && o.str_field("sourceId", g.source_id) &&
        o.str_field("name", g.name) && o.uint_field("position", g.position) &&
        o.uint_field("count", g.count)))
    return false;
  // Left out altogether when unset, matching the reader, which does not require it.
  if (g.created_at_ms && !o.int_field("createdAtMs", *g.created_at_ms)) return false;
  return o.end();
}

bool write_organization(BoundedJsonWriter& w, const SyncOrganization& org) {
  JsonObjectWriter o(w);
  if (org.selection_generation && !o.uint_field("selectionGeneration", *org.selection_generation)) return false;
  if (org.selection_rule && !o.str_field("selectionRule", *org.selection_rule)) return false;
  if (org.selected && !o.bool_field("selected", *org.selected)) return false;
  // Three states stay distinct in the text: no group member at all, an explicit {"kind":"clear"},
  // and a set with its value. Merging the first two would turn "nothing said about the group" into
  // "remove it" or the reverse.
  if (org.group) {
    if (!o.key("group")) return false;
    JsonObjectWriter g(w);
    if (!org.group->set) {
      if (!(g.str_field("kind", "clear") && g.end())) return false;
    } else {
      const SyncGroup& s = *org.group->set;
      if (!(g.str_field("kind", "set") && g.key("value"))) return false;
      JsonObjectWriter v(w);
      if (!(v.str_field("key", s.key) && v.str_field("name", s.name) &&
            v.uint_field("position", s.position)))
        return false;
      if (s.created_at_ms && !v.int_field("createdAtMs", *s.created_at_ms)) return false;
      if (!(v.end() && g.end())) return false;
    }
  }
  if (org.pins && !(o.key("pins") && serialize_sync_pins(w, *org.pins))) return false;
  // Tests whether the list is present, not whether it has entries, so an empty tag list is still
  // written and differs from no tags member.
  if (org.tags && !o.str_array_field("tags", *org.tags)) return false;
  if (org.note && !o.str_field("note", *org.note)) return false;
  return o.end();
}

}  // namespace

std::string_view sync_record_kind_name(SyncRecordKind kind) {
  // Precondition: kind holds one of the four table positions. The index is not checked here.
  return kRecordKindNames[static_cast<std::size_t>(kind)];
}

LanResult<SyncRecordKind> sync_record_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kRecordKindNames); ++i)
    if (kRecordKindNames[i] == name) return static_cast<SyncRecordKind>(i);
  // The expected names are spelled out by hand, so a new entry in kRecordKindNames needs adding to
  // this text as well.
  return lan_fail_described("unknown record kind \"" + std::string(name) +
                  "\", expected one of: ocr, paste_text, paste_image, path_file");
}

// Returns false as soon as a write fails, which leaves an incomplete object in w; the text is
// usable only after true. Members go out in the order of kChangeKeys.
bool sync_change_serialize(BoundedJsonWriter& w, const SyncChange& c) {
  JsonObjectWriter o(w);
  // Written only when true. The reader takes an absent "collected" as false, so a false value
  // survives the round trip without being in the text.
  if (c.collected && !o.bool_field("collected", true)) return false;
  if (c.organization && !(o.key("organization") && write_organization(w, *c.organization))) return false;
  // These three are written unconditionally because the reader requires them, even when created is
  // false.
  if (!(o.str_field("key", c.key) && o.str_field("recordKind", sync_record_kind_name(c.record_kind)) &&
        o.bool_field("created", c.created)))
    return false;
  if (c.timestamp && !o.int_field("timestamp", *c.timestamp)) return false;
  if (c.content && !(o.key("content") && write_content(w, *c.content))) return false;
  if (c.text && !o.str_field("text", *c.text)) return false;
  if (c.image && !(o.key("image") && write_sync_image(w, *c.image))) return false;
  if (c.favorite && !o.bool_field("favorite", *c.favorite)) return false;
  if (c.annotation && !(o.key("annotation") && write_annotation(w, *c.annotation))) return false;
  if (c.file && !(o.key("file") && sync_file_serialize(w, *c.file))) return false;
  if (c.group && !(o.key("group") && write_transfer_group(w, *c.group))) return false;
  return o.end();
}

std::string serialize_sync_change(const SyncChange& change) {
  BoundedJsonWriter w(kUnboundedBudget);
  // The result is dropped because the writer is given kUnboundedBudget; a caller with a real
  // budget should use sync_change_serialize and look at what it returns.
  sync_change_serialize(w, change);
  return std::string(w.text());
}

std::string serialize_sync_content(const SyncContent& content) {
  BoundedJsonWriter w(kUnboundedBudget);
  write_content(w, content);
  return std::string(w.text());
}

std::string serialize_sync_organization(const SyncOrganization& organization) {
  BoundedJsonWriter w(kUnboundedBudget);
  write_organization(w, organization);
  return std::string(w.text());
}

LanResult<SyncChange> sync_change_deserialize(const JsonValue& v) {
  RecordFields f;
  LAN_TRY_ASSIGN(f, json_record_fields(v, "SyncChange", kChangeKeys, 5));
  // Positions 2 to 4 are key, recordKind and created. They are dereferenced further down, so this
  // check has to come first.
  for (std::size_t i = 2; i <= 4; ++i) LAN_TRY(json_require(f[i], kChangeKeys[i]));
  SyncChange c;
  LAN_TRY_ASSIGN(c.collected, json_take_defaulted_bool(f[0], "collected", false));
  // Tests for absence alone, since the organisation reader turns JSON null into an empty optional
  // itself. The same holds for annotation below.
  if (f[1] != nullptr) LAN_TRY_ASSIGN(c.organization, sync_organization_deserialize(*f[1]));
  LAN_TRY_ASSIGN(c.key, json_take_string(*f[2], "key"));
  std::string kind;
  // The kind may come as "paste_text" or {"paste_text":null}; either way the name is then looked
  // up in the table, giving the enum value 1.
  LAN_TRY_ASSIGN(kind, closed_name(*f[3], "recordKind", true));
  LAN_TRY_ASSIGN(c.record_kind, sync_record_kind_from_name(kind));
  LAN_TRY_ASSIGN(c.created, json_take_bool(*f[4], "created"));
  LAN_TRY_ASSIGN(c.timestamp, json_take_opt_i64(f[5], "timestamp"));
  // sync_content_deserialize returns a plain SyncContent and has no way to say "none", so null
  // must be filtered out here. Image, file and group are handled alike.
  if (!json_absent_or_null(f[6])) LAN_TRY_ASSIGN(c.content, sync_content_deserialize(*f[6]));
  LAN_TRY_ASSIGN(c.text, json_take_opt_string(f[7], "text"));
  if (!json_absent_or_null(f[8])) LAN_TRY_ASSIGN(c.image, sync_image_deserialize(*f[8]));
  LAN_TRY_ASSIGN(c.favorite, json_take_opt_bool(f[9], "favorite"));
  if (f[10] != nullptr) LAN_TRY_ASSIGN(c.annotation, annotation_change_deserialize(*f[10]));
  if (!json_absent_or_null(f[11])) LAN_TRY_ASSIGN(c.file, sync_file_deserialize(*f[11]));
  if (!json_absent_or_null(f[12])) LAN_TRY_ASSIGN(c.group, transfer_group_deserialize(*f[12]));
  return c;
}

LanResult<std::vector<SyncChange>> sync_change_list_deserialize(const JsonValue& v, std::string_view name) {
  if (v.type != JsonValue::Type::kArray)
    return lan_fail_described("invalid type for \"" + std::string(name) + "\": expected an array of changes");
  std::vector<SyncChange> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    SyncChange change;
    // One bad change fails the whole list; the changes read before it are discarded with out. An
    // empty array gives an empty list.
    LAN_TRY_ASSIGN(change, sync_change_deserialize(item));
    out.push_back(std::move(change));
  }
  return out;
}

LanResult<std::optional<SyncOrganization>> sync_organization_deserialize(const JsonValue& v) {
  // Null means no organisation part, which differs from {}: no member is required, so an empty
  // object gives a present SyncOrganization with nothing set in it.
  if (v.is_null()) return std::optional<SyncOrganization>{};
  RecordFields f;
  LAN_TRY_ASSIGN(f, json_record_fields(v, "SyncOrganization", kOrganizationKeys, 0));
  SyncOrganization org;
  LAN_TRY_ASSIGN(org.selection_generation, json_take_opt_u64(f[0], "selectionGeneration"));
  LAN_TRY_ASSIGN(org.selection_rule, json_take_opt_string(f[1], "selectionRule"));
  LAN_TRY_ASSIGN(org.selected, json_take_opt_bool(f[2], "selected"));
  if (f[3] != nullptr) LAN_TRY_ASSIGN(org.group, group_change_deserialize(*f[3]));
  if (f[4] != nullptr) LAN_TRY_ASSIGN(org.pins, sync_pins_deserialize(*f[4]));
  // Absent and null both leave tags unset, while [] sets it to an empty list. write_organization
  // keeps that difference.
  if (!json_absent_or_null(f[5])) {
    std::vector<std::string> tags;
    LAN_TRY_ASSIGN(tags, json_take_string_list(*f[5], "tags"));
    org.tags = std::move(tags);
  }
  LAN_TRY_ASSIGN(org.note, json_take_opt_string(f[6], "note"));
  return std::optional<SyncOrganization>(std::move(org));
}

LanResult<std::optional<GroupChange>> group_change_deserialize(const JsonValue& v) {
  if (v.is_null()) return std::optional<GroupChange>{};
  TaggedParts parts;
  LAN_TRY_ASSIGN(parts, tagged_parts(v, "GroupChange"));
  GroupChange change;
  // For a clear, change.set stays empty, and that is how a clear is represented: a present
  // GroupChange without a group. An empty outer optional, as returned for null above, means no
  // group change at all.
  if (parts.tag == Tag::kSet) {
    SyncGroup group;
    LAN_TRY_ASSIGN(group, sync_group_deserialize(*parts.value));
    change.set = std::move(group);
  }
  return std::optional<GroupChange>(std::move(change));
}

LanResult<SyncContent> sync_content_deserialize(const JsonValue& v) {
  RecordFields f;
  LAN_TRY_ASSIGN(f, json_record_fields(v, "SyncContent", kContentKeys, 8));
  // Timestamp, result and versions are required, so a content without history must still send
  // "versions":[].
  for (std::size_t i : {0, 1, 7}) LAN_TRY(json_require(f[i], kContentKeys[i]));
  SyncContent c;
  LAN_TRY_ASSIGN(c.timestamp, json_take_i64(*f[0], "timestamp"));
  LAN_TRY_ASSIGN(c.result, json_take_string(*f[1], "result"));
  LAN_TRY_ASSIGN(c.ocr_status, json_take_opt_string(f[2], "ocrStatus"));
  LAN_TRY_ASSIGN(c.prompt_name, json_take_opt_string(f[3], "promptName"));
  LAN_TRY_ASSIGN(c.prompt_text, json_take_opt_string(f[4], "promptText"));
  LAN_TRY_ASSIGN(c.engine, json_take_opt_string(f[5], "engine"));
  LAN_TRY_ASSIGN(c.model, json_take_opt_string(f[6], "model"));
  LAN_TRY_ASSIGN(c.versions, sync_version_deserialize(*f[7]));
  return c;
}

// Reads the whole array in spite of the singular name. Order and repeated ids are kept as they
// come, and one bad entry fails the entire list.
LanResult<std::vector<SyncVersion>> sync_version_deserialize(const JsonValue& v) {
  if (v.type != JsonValue::Type::kArray) return lan_fail_described("invalid type for \"versions\": expected an array");
  std::vector<SyncVersion> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    RecordFields f;
    LAN_TRY_ASSIGN(f, json_record_fields(item, "SyncVersion", kVersionKeys, 7));
    // The required fields are id, result and timestamp; timestamp sits at position 4 of
    // kVersionKeys, after the two optional prompt fields.
    for (std::size_t i : {0, 1, 4}) LAN_TRY(json_require(f[i], kVersionKeys[i]));
    SyncVersion s;
    LAN_TRY_ASSIGN(s.id, json_take_string(*f[0], "id"));
    LAN_TRY_ASSIGN(s.result, json_take_string(*f[1], "result"));
    LAN_TRY_ASSIGN(s.prompt_name, json_take_opt_string(f[2], "promptName"));
    LAN_TRY_ASSIGN(s.prompt_text, json_take_opt_string(f[3], "promptText"));
    LAN_TRY_ASSIGN(s.timestamp, json_take_i64(*f[4], "timestamp"));
    LAN_TRY_ASSIGN(s.engine, json_take_opt_string(f[5], "engine"));
    LAN_TRY_ASSIGN(s.model, json_take_opt_string(f[6], "model"));
    out.push_back(std::move(s));
  }
  return out;
}

// Takes both members as text. Nothing is decoded here and the digest is not compared with the
// data; lan_verify_sync_image is declared for that.
LanResult<SyncImage> sync_image_deserialize(const JsonValue& v) {
  RecordFields f;
  LAN_TRY_ASSIGN(f, json_record_fields(v, "SyncImage", kImageKeys, 2));
  for (std::size_t i = 0; i < 2; ++i) LAN_TRY(json_require(f[i], kImageKeys[i]));
  SyncImage image;
  LAN_TRY_ASSIGN(image.sha256, json_take_string(*f[0], "sha256"));
  LAN_TRY_ASSIGN(image.data, json_take_string(*f[1], "data"));
  return image;
}

// Same outcomes as for a group: null gives an empty optional, a clear gives a present change with
// set empty, and a set carries the annotation.
LanResult<std::optional<AnnotationChange>> annotation_change_deserialize(const JsonValue& v) {
  if (v.is_null()) return std::optional<AnnotationChange>{};
  TaggedParts parts;
  LAN_TRY_ASSIGN(parts, tagged_parts(v, "AnnotationChange"));
  AnnotationChange change;
  if (parts.tag == Tag::kSet) {
    SyncAnnotation annotation;
    LAN_TRY_ASSIGN(annotation, sync_annotation_deserialize(*parts.value));
    change.set = std::move(annotation);
  }
  return std::optional<AnnotationChange>(std::move(change));
}

LanResult<TransferGroup> transfer_group_deserialize(const JsonValue& v) {
  RecordFields f;
  LAN_TRY_ASSIGN(f, json_record_fields(v, "TransferGroup", kTransferGroupKeys, 5));
  // Covers the first five keys, which are dereferenced below; createdAtMs may be missing and is
  // passed on as a pointer.
  for (std::size_t i = 0; i < 5; ++i) LAN_TRY(json_require(f[i], kTransferGroupKeys[i]));
  TransferGroup g;
  LAN_TRY_ASSIGN(g.id, json_take_string(*f[0], "id"));
  LAN_TRY_ASSIGN(g.source_id, json_take_string(*f[1], "sourceId"));
  LAN_TRY_ASSIGN(g.name, json_take_string(*f[2], "name"));
  LAN_TRY_ASSIGN(g.position, json_take_u64(*f[3], "position"));
  LAN_TRY_ASSIGN(g.count, json_take_u64(*f[4], "count"));
  LAN_TRY_ASSIGN(g.created_at_ms, json_take_opt_i64(f[5], "createdAtMs"));
  return g;
}

}  // namespace tessmark::lan_sync
