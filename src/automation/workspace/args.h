// Strict readers of tool arguments: an object with only the record's keys, or an array of
// its fields in declaration order. Failures carry the reader's message, naming the key.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::automation::workspace {

// One argument record being read. Fields are taken in declaration order.
class ArgReader {
 public:
  ArgReader(const Json& arguments, std::string_view record, std::vector<std::string_view> fields);

  std::string text(std::string_view key);
  std::optional<std::string> optional_text(std::string_view key);
  std::vector<std::string> texts(std::string_view key);
  std::optional<std::vector<std::string>> optional_texts(std::string_view key);
  bool boolean(std::string_view key);
  storage::RecordKind kind(std::string_view key);
  // Unsigned 32-bit; `null_allowed` reads null as absent.
  std::optional<std::uint32_t> count(std::string_view key, bool required, bool null_allowed);

  // The first failure as "`label`: ..." (a tool may name its own code), or success.
  std::expected<void, std::string> finish(std::string_view label = "Invalid arguments") const;

 private:
  const Json* take(std::string_view key, bool required);
  std::vector<std::string> list_of(std::string_view key, const Json* v);
  void fail(std::string message);

  const Json& arguments_;
  std::string record_;
  std::vector<std::string_view> fields_;
  std::size_t min_array_ = 0;
  std::optional<std::string> error_;
};

}  // namespace tessmark::automation::workspace
