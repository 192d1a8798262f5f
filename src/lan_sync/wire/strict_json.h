// Strict JSON for every LAN message: typed reading over the one strict reader
// (support/strict_json.h) and one bounded writer whose buffer later becomes the
// frame body. Shared by the LAN, pairing and automation code.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lan_sync/wire/failure_code.h"
#include "support/json.h"
#include "support/strict_json.h"

namespace tessmark::lan_sync {

// A failed step carries its typed code and detail; reader failures carry a description that
// never leaves the process.
template <class T>
using LanResult = std::expected<T, LanError>;
using LanStatus = std::expected<void, LanError>;

inline std::unexpected<LanError> lan_fail(LanFailure code, std::string detail = {}) {
  return std::unexpected(LanError(code, std::move(detail)));
}
inline std::unexpected<LanError> lan_fail(LanError error) { return std::unexpected(std::move(error)); }
// A reader's or store's description, with no code.
inline std::unexpected<LanError> lan_fail_described(std::string text) {
  return std::unexpected(LanError::described(std::move(text)));
}

// The failure of a step: a LAN failure as it is, the strict reader's description as one.
inline const LanError& lan_step_failure(const LanError& e) { return e; }
inline LanError lan_step_failure(const std::string& description) { return LanError::described(description); }

// Early return of a failed step inside a reader (private to this module's sources).
#define LAN_TRY_ASSIGN(target, expr)             \
  do {                                           \
    auto lan_try_result_ = (expr);               \
    if (!lan_try_result_)                        \
      return std::unexpected(lan_step_failure(lan_try_result_.error())); \
    target = std::move(*lan_try_result_);        \
  } while (0)
#define LAN_TRY(expr)                            \
  do {                                           \
    auto lan_try_result_ = (expr);               \
    if (!lan_try_result_)                        \
      return std::unexpected(lan_step_failure(lan_try_result_.error())); \
  } while (0)

// ---------------------------------------------------------------- reading

// Typed reading of one value; errors name the member.
LanResult<std::string> json_take_string(const JsonValue& v, std::string_view name);
LanResult<bool> json_take_bool(const JsonValue& v, std::string_view name);
LanResult<std::uint64_t> json_take_u64(const JsonValue& v, std::string_view name);
LanResult<std::uint32_t> json_take_u32(const JsonValue& v, std::string_view name);
LanResult<std::int64_t> json_take_i64(const JsonValue& v, std::string_view name);
LanResult<std::vector<std::string>> json_take_string_list(const JsonValue& v, std::string_view name);

// The members of one record, indexed by its key table. Object form: every name must be in
// the table and appear once. Array form: elements in table order, from `min_elements` up to
// the table size. Absent members are nullptr; a present null is a null value.
struct RecordFields {
  std::vector<const JsonValue*> at;
  const JsonValue* operator[](std::size_t i) const { return at[i]; }
};
LanResult<RecordFields> json_record_fields(const JsonValue& v, std::string_view record,
                                           std::span<const std::string_view> keys,
                                           std::size_t min_elements);
// The same for the members of a tagged message: in object form the tag member (already
// checked) is passed over, in array form the elements after the tag are the fields.
LanResult<RecordFields> json_tagged_fields(const JsonValue& v, std::string_view record,
                                           std::span<const std::string_view> keys,
                                           std::size_t min_elements, std::string_view tag_name);

// Presence helpers over RecordFields entries.
LanStatus json_require(const JsonValue* v, std::string_view name);  // present and not null
inline bool json_absent_or_null(const JsonValue* v) { return v == nullptr || v->is_null(); }

// Optional members: absent or null read as none.
LanResult<std::optional<std::string>> json_take_opt_string(const JsonValue* v, std::string_view name);
LanResult<std::optional<std::uint64_t>> json_take_opt_u64(const JsonValue* v, std::string_view name);
LanResult<std::optional<std::uint32_t>> json_take_opt_u32(const JsonValue* v, std::string_view name);
LanResult<std::optional<std::int64_t>> json_take_opt_i64(const JsonValue* v, std::string_view name);
LanResult<std::optional<bool>> json_take_opt_bool(const JsonValue* v, std::string_view name);
// A peer's failure text, read once into its code; its text() gives back the same bytes.
LanResult<std::optional<LanError>> json_take_opt_lan_error(const JsonValue* v, std::string_view name);
// Defaulted booleans: absent reads `fallback`, null is refused.
LanResult<bool> json_take_defaulted_bool(const JsonValue* v, std::string_view name, bool fallback);

// ---------------------------------------------------------------- writing

inline constexpr std::uint64_t kUnboundedBudget = UINT64_MAX;

// The output buffer of every LAN message writer. A write that would pass the budget sets
// `exceeded` and appends nothing; the buffer grows by doubling from 4,096 bytes but never
// past the budget, so an oversized message fails before its buffer exists.
class BoundedJsonWriter {
 public:
  explicit BoundedJsonWriter(std::uint64_t budget) : budget_(budget) {}

  // Appends n bytes or fails with "SYNC_MESSAGE_TOO_LARGE" (length unchanged).
  LanResult<std::size_t> write(std::string_view bytes);

  bool exceeded() const { return exceeded_; }
  std::uint64_t budget() const { return budget_; }
  std::vector<std::uint8_t>& buffer() { return buffer_; }
  const std::vector<std::uint8_t>& buffer() const { return buffer_; }
  std::string_view text() const {
    return {reinterpret_cast<const char*>(buffer_.data()), buffer_.size()};
  }

  // Value writers: the written form is compact and exact (texts are hashed elsewhere).
  bool raw(std::string_view bytes) { return write(bytes).has_value(); }
  bool string(std::string_view value);
  bool uint(std::uint64_t value);
  bool sint(std::int64_t value);
  bool boolean(bool value) { return raw(value ? "true" : "false"); }
  bool null() { return raw("null"); }
  bool string_array(std::span<const std::string> values);
  bool json(const Json& value);  // any value tree, compact, members in stored order

 private:
  std::vector<std::uint8_t> buffer_;
  std::uint64_t budget_;
  bool exceeded_ = false;
};

// An object under construction: the writer and whether a member came yet.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(BoundedJsonWriter& w) : w_(w) { ok_ = w_.raw("{"); }
  BoundedJsonWriter& out() { return w_; }
  bool ok() const { return ok_; }

  // "," unless first, then "name":
  bool key(std::string_view name);
  bool str_field(std::string_view name, std::string_view value) { return key(name) && w_.string(value); }
  bool bool_field(std::string_view name, bool value) { return key(name) && w_.boolean(value); }
  bool uint_field(std::string_view name, std::uint64_t value) { return key(name) && w_.uint(value); }
  bool int_field(std::string_view name, std::int64_t value) { return key(name) && w_.sint(value); }
  bool option_str_field(std::string_view name, const std::optional<std::string>& value) {
    return key(name) && (value ? w_.string(*value) : w_.null());
  }
  bool option_error_field(std::string_view name, const std::optional<LanError>& value) {
    return key(name) && (value ? w_.string(value->text()) : w_.null());
  }
  bool option_uint_field(std::string_view name, const std::optional<std::uint64_t>& value) {
    return key(name) && (value ? w_.uint(*value) : w_.null());
  }
  bool str_array_field(std::string_view name, std::span<const std::string> values) {
    return key(name) && w_.string_array(values);
  }
  bool end() { return ok_ && w_.raw("}"); }

 private:
  BoundedJsonWriter& w_;
  bool first_ = true;
  bool ok_ = true;
};

// Maps a failed message write to its code.
inline LanError json_write_failure(const BoundedJsonWriter& w) {
  return w.exceeded() ? LanFailure::kMessageTooLarge : LanFailure::kInvalidMessage;
}

}  // namespace tessmark::lan_sync
