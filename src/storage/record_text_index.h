// Storage: the words of the records' searched texts in memory, so a search for a common word
// finds its many matches without the trigram index's phrase walk. Texts are folded by the
// trigram tokenizer itself and a word is a run without white space: a search text without
// white space is in a text exactly when it is in one of its words, the same answer as the
// trigram index's phrase match. Built on first use, kept to each reader's snapshot through the
// key rows' change log (the records' text writes log there too).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/storage.h"

struct sqlite3;

namespace tessmark::storage {

class RecordTextIndex {
 public:
  // Brings the index to the snapshot of the read transaction open on `conn` (of the store at
  // `revision`). False when it cannot serve that snapshot: the trigram index answers.
  StorageResult<bool> catch_up(Connection& conn, std::uint64_t revision);

  // Primary keys (rising) of the records of `kind` whose trigram-indexed text holds `term`,
  // with the trigram index's folding; for path references their path and file name. Absent
  // when only the trigram index can answer: a term with white space, or one it gives no
  // trigram for.
  StorageResult<std::optional<std::vector<std::int64_t>>> matches(Connection& conn, RecordKind kind,
                                                                  std::string_view term) const;

  // Primary keys (rising) of the records of `kind` whose legacy group name may hold `term` as
  // instr(lower(name), lower(term)) finds it: a superset for that exact test (a name that is
  // not plain UTF-8 is always among them).
  std::vector<std::int64_t> legacy_group_candidates(RecordKind kind, std::string_view term) const;

  // The file-reference search's answer as its statement gives it: the trigram index's
  // candidates over path, file name and id whose path, file name or id holds `term` as
  // instr(lower(x), lower(term)) finds it. Where the trigram folding and lower() agree on a
  // record's texts and on the term, a candidate is exactly a match, so only the few records
  // whose texts fold apart (or are not plain UTF-8) are left to that test (`to_test`).
  // `id_matches`: the keys (rising) whose id holds the term as that test finds it. Absent when
  // only the statement can answer.
  struct PathReferenceHits {
    std::vector<std::int64_t> matched, to_test;  // rising
  };
  StorageResult<std::optional<PathReferenceHits>> path_reference_hits(Connection& conn, std::string_view term,
                                                                      const std::vector<std::int64_t>& id_matches) const;

  std::size_t memory_bytes() const;

 private:
  struct KindWords {
    std::string vocabulary;                // "\0word\0word\0...": every distinct word once
    std::vector<std::uint32_t> word_at;    // where each word starts in `vocabulary`, rising
    std::vector<std::uint32_t> posting_at; // one past each word's postings end in `postings`
    std::vector<std::uint8_t> postings;    // per word its primary keys, rising, as varint gaps
    // Records written since the words were built: their entries above are stale, their
    // folded texts now (absent when gone) are held whole.
    std::unordered_set<std::uint32_t> changed;
    std::unordered_map<std::uint32_t, std::string> current;
    // The legacy group names held in the records' extra fields, ASCII letters folded (few records have one).
    std::unordered_map<std::uint32_t, std::string> legacy_names;
    // File references whose path, file name or id the trigram tokenizer folds otherwise than
    // lower() does (or that are not plain UTF-8), each with its id as the tokenizer folds it.
    std::unordered_map<std::uint32_t, std::string> folded_apart;
  };
  // Rising keys of `k`'s records whose folded text holds the folded `needle`.
  std::vector<std::int64_t> word_matches(const KindWords& k, std::string_view needle) const;
  StorageResult<bool> rebuild(Connection& conn, std::uint64_t revision, std::int64_t head);

  bool built_ = false, unusable_ = false;
  std::uint64_t revision_ = 0;
  std::int64_t applied_ = 0;  // the change log's last sequence number the index holds
  KindWords kinds_[3];
};

// record_keys_contain(keys, pk): whether the rising key list bound as `keys` (bind_record_keys)
// holds pk. Lets a statement walk its own order and test each row against keys found in memory.
StorageResult<void> register_record_keys_function(sqlite3* db);
StorageResult<void> bind_record_keys(Statement& stmt, int index, const std::vector<std::int64_t>& keys);

// The text as the trigram tokenizer folds it (case folded, up to a NUL, invalid UTF-8 as that
// tokenizer reads it), empty when it gives no trigram. `conn` lends the tokenizer.
StorageResult<std::string> trigram_folded(Connection& conn, std::string_view text);

}  // namespace tessmark::storage
