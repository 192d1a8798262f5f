// Reading a group change request: the variant from `action`, then only that variant's
// fields, each required; messages in the JSON reader's usual forms.
#include <array>

#include "record_groups/record_groups.h"

namespace tessmark::record_groups {
namespace {

// Turns a JSON request into a GroupMutation, driven by one table that lists the fields of each
// action in order. The action is looked up first, and its row both gives the enum value and
// selects the fields to read. An object is then matched by key and checked for missing fields
// afterwards, while an array is matched by position and checked for length. Both forms store
// values through the same reader, and the first failure ends the parse with its message.
enum class FieldType { kText, kTexts, kBool };
struct Field {
  std::string_view key;
  FieldType type;
};
struct Variant {
  std::string_view action;
  std::string_view expectation;  // for a short array form
  std::vector<Field> fields;
};

const std::array<Variant, 8>& variants() {
  using T = FieldType;
  // Order matters twice: a row's index is cast straight to GroupMutation::Action, so rows must
  // follow the enum's numbers (`rename` is row 2, kRename is 2), and the fields within a row set
  // the positions of the array form.
  static const std::array<Variant, 8> kVariants = {{
      {"create", "struct variant GroupMutation::Create with 2 elements", {{"name", T::kText}, {"recordIds", T::kTexts}}},
      {"add", "struct variant GroupMutation::Add with 2 elements", {{"groupId", T::kText}, {"recordIds", T::kTexts}}},
      {"rename", "struct variant GroupMutation::Rename with 2 elements", {{"groupId", T::kText}, {"name", T::kText}}},
      {"remove", "struct variant GroupMutation::Remove with 2 elements", {{"groupId", T::kText}, {"recordId", T::kText}}},
      {"reorder", "struct variant GroupMutation::Reorder with 2 elements",
       {{"groupId", T::kText}, {"recordIds", T::kTexts}}},
      {"dissolve", "struct variant GroupMutation::Dissolve with 1 element", {{"groupId", T::kText}}},
      {"favorite", "struct variant GroupMutation::Favorite with 2 elements",
       {{"groupId", T::kText}, {"favorite", T::kBool}}},
      {"tags", "struct variant GroupMutation::Tags with 4 elements",
       {{"groupId", T::kText}, {"expectedRecordIds", T::kTexts}, {"addTagIds", T::kTexts}, {"removeTagIds", T::kTexts}}},
  }};
  return kVariants;
}

std::expected<std::size_t, std::string> variant_of(const Json& action) {
  if (!action.is_string())
    return std::unexpected("invalid type: " + commands::json_type_name(action) + ", expected variant identifier");
  const std::string name = action.get<std::string>();
  for (std::size_t i = 0; i < variants().size(); ++i)
    if (variants()[i].action == name) return i;
  // The names are written out by hand here, so a new row in the table needs its name added to this
  // text too.
  return std::unexpected("unknown variant `" + name +
                         "`, expected one of `create`, `add`, `rename`, `remove`, `reorder`, `dissolve`, `favorite`, "
                         "`tags`");
}

// The last branch of each key chain catches the rest: a text key other than `name` and `recordId`
// lands in group_id, so a new key in the table needs its own branch here.
std::expected<void, std::string> read_field(GroupMutation& m, const Field& f, const Json& v) {
  switch (f.type) {
    case FieldType::kText: {
      auto t = commands::decode_json<std::string>(v);
      if (!t) return std::unexpected(t.error());
      (f.key == "name" ? m.name : f.key == "recordId" ? m.record_id : m.group_id) = std::move(*t);
      return {};
    }
    case FieldType::kTexts: {
      auto t = commands::decode_json<std::vector<std::string>>(v);
      if (!t) return std::unexpected(t.error());
      auto& target = f.key == "recordIds"           ? m.record_ids
                     : f.key == "expectedRecordIds" ? m.expected_record_ids
                     : f.key == "addTagIds"         ? m.add_tag_ids
                                                    : m.remove_tag_ids;
      target = std::move(*t);
      return {};
    }
    case FieldType::kBool: {
      auto b = commands::decode_json<bool>(v);
      if (!b) return std::unexpected(b.error());
      m.favorite = *b;
      return {};
    }
  }
  return {};
}

}  // namespace

std::expected<GroupMutation, std::string> group_mutation_from_json(const Json& value) {
  GroupMutation m;
  if (value.is_object()) {
    auto action = value.find("action");
    if (action == value.end()) return std::unexpected("missing field `action`");
    auto index = variant_of(*action);
    if (!index) return std::unexpected(index.error());
    const Variant& v = variants()[*index];
    m.action = static_cast<GroupMutation::Action>(*index);
    // Types are checked before presence: a `rename` with a numeric `name` and no `groupId` reports
    // the bad type, not the missing field.
    for (auto it = value.begin(); it != value.end(); ++it)
      for (const Field& f : v.fields)
        if (it.key() == f.key)
          if (auto r = read_field(m, f, it.value()); !r) return std::unexpected(r.error());
    for (const Field& f : v.fields)
      if (!value.contains(std::string(f.key))) return std::unexpected("missing field `" + std::string(f.key) + "`");
    return m;
  }
  if (value.is_array()) {
    if (value.empty()) return std::unexpected("missing field `action`");
    auto index = variant_of(value[0]);
    if (!index) return std::unexpected(index.error());
    const Variant& v = variants()[*index];
    m.action = static_cast<GroupMutation::Action>(*index);
    const std::size_t given = value.size() - 1;
    // Here i is also the number of fields already read: `["rename", "g1"]` has given = 1, reads
    // groupId at i = 0 and fails at i = 1 with `invalid length 1`.
    for (std::size_t i = 0; i < v.fields.size(); ++i) {
      if (i >= given)
        return std::unexpected("invalid length " + std::to_string(i) + ", expected " + std::string(v.expectation));
      if (auto r = read_field(m, v.fields[i], value[i + 1]); !r) return std::unexpected(r.error());
    }
    // The action is not counted in given, so `["dissolve", "g1", "x"]` reports length 2.
    if (given > v.fields.size())
      return std::unexpected("invalid length " + std::to_string(given) + ", expected " + std::string(v.expectation));
    return m;
  }
  return std::unexpected("invalid type: " + commands::json_type_name(value) +
                         ", expected internally tagged enum GroupMutation");
}

}  // namespace tessmark::record_groups
