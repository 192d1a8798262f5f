// tokenizer.json reader: added tokens, pre-tokenizers (ByteLevel, Split, Sequence),
// byte-level BPE, byte offsets into the text as received.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "morvanta_guard/morvanta_guard.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::morvanta_guard {
namespace {

// A vocabulary holds tens of thousands of keys: the insertion-ordered object type finds each
// key by a linear scan (seconds per load), the sorted one does not; nothing here reads key order.
using TokenizerJson = nlohmann::json;

// Text becomes token ids with byte offsets, following rules loaded once from JSON.
// Tokenizer::from_json fills an Impl with the vocabulary, merge ranks, added tokens and a list of
// PreStep, and nothing changes it afterwards. encode cuts out added tokens, passes the remaining
// stretches through split_range for each step in turn, and gives the pieces to Impl::bpe, which
// merges symbols and appends to the Encoding. decode goes the other way, using the same
// ByteAlphabet. Ranges are positions in the whole input throughout, so offsets need no later
// correction.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// The byte-level alphabet: every byte as one printable character.
struct ByteAlphabet {
  std::string of_byte[256];
  std::map<std::string, unsigned char> to_byte;
  ByteAlphabet() {
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      // The bytes left out are control characters, the space, 127 to 160 and 173. They take code
      // points from 256 up, in byte order: byte 0 becomes 256 and the space, byte 32, becomes 288.
      // The numbering depends on this ascending loop, and vocabulary keys are written in this
      // alphabet.
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
      std::uint32_t cp = printable ? static_cast<std::uint32_t>(b) : static_cast<std::uint32_t>(256 + extra++);
      append_utf8(of_byte[b], cp);
      to_byte[of_byte[b]] = static_cast<unsigned char>(b);
    }
  }
};
const ByteAlphabet& alphabet() {
  // Built on first use and then shared; the language guarantees that concurrent first calls
  // construct it once.
  static const ByteAlphabet a;
  return a;
}

// Sole owner of a compiled pattern. Declaring the moves removes copying, so the code cannot be
// freed twice.
struct Regex {
  pcre2_code* code = nullptr;
  explicit Regex(pcre2_code* c) : code(c) {}
  Regex(Regex&& o) noexcept : code(std::exchange(o.code, nullptr)) {}
  Regex& operator=(Regex&& o) noexcept {
    // The swap hands the old pattern to the moved-from object, whose destructor frees it.
    std::swap(code, o.code);
    return *this;
  }
  ~Regex() {
    if (code) pcre2_code_free(code);
  }
};

std::expected<Regex, std::string> compile(std::string_view pattern, bool literal) {
  int err = 0;
  PCRE2_SIZE at = 0;
  // UTF mode makes the pattern match whole characters, and UCP makes classes such as \s follow
  // Unicode properties instead of ASCII.
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | (literal ? PCRE2_LITERAL : 0);
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &at, nullptr);
  if (!code) return std::unexpected("invalid pre-tokenizer pattern");
  // The result is ignored on purpose: without JIT code, pcre2_match falls back to its interpreter.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Regex(code);
}

// What happens to the matched text. Splitting "a-b" at "-" gives a, -, b when isolated; a, b when
// removed; a-, b when merged with previous; and a, -b when merged with next. Contiguous joins
// neighbouring matches, so "a--b" gives a, --, b.
enum class SplitBehavior { kIsolated, kRemoved, kMergedWithPrevious, kMergedWithNext, kContiguous };

struct PreStep {
  std::shared_ptr<Regex> regex;
  SplitBehavior behavior = SplitBehavior::kIsolated;
  bool byte_level = false;  // a ByteLevel step (its regex, if any, is `regex`)
  bool add_prefix_space = false;
};

using Range = std::pair<std::size_t, std::size_t>;

// Splits [r.first, r.second) of `text` by the step's pattern.
std::expected<void, std::string> split_range(const std::string_view text, Range r, const PreStep& step,
                                             std::vector<Range>& out) {
  // Matches and the text between them are collected first, since some behaviours need to see the
  // neighbouring part before a piece can be formed.
  std::vector<std::pair<Range, bool>> parts;  // (range, is_match)
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(step.regex->code, nullptr);
  std::size_t pos = r.first;
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  while (pos < r.second) {
    // The subject starts at the beginning of the whole text, so look-behind can see before the
    // range, while r.second hides what follows it. Skipping the UTF check relies on encode having
    // validated the text.
    int rc = pcre2_match(step.regex->code, subject, r.second, pos, PCRE2_NO_UTF_CHECK, md, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    // Other negative codes are real failures, such as a match limit being reached; the match data
    // must be freed on this path too.
    if (rc < 0) {
      pcre2_match_data_free(md);
      return std::unexpected("pre-tokenizer match failed");
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    std::size_t s = ov[0], e = ov[1];
    if (e == s) {  // an empty match moves on by one character
      std::size_t next = s + 1;
      while (next < r.second && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      pos = next;
      continue;
    }
    if (s > pos) parts.push_back({{pos, s}, false});
    parts.push_back({{s, e}, true});
    pos = e;
  }
  pcre2_match_data_free(md);
  // The text after the last match, or the whole range when nothing matched.
  if (pos < r.second) parts.push_back({{pos, r.second}, false});

  std::vector<Range> pieces;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& [range, match] = parts[i];
    switch (step.behavior) {
      case SplitBehavior::kIsolated: pieces.push_back(range); break;
      case SplitBehavior::kRemoved:
        if (!match) pieces.push_back(range);
        break;
      case SplitBehavior::kMergedWithPrevious:
        // A match at the very start has no previous piece and stands alone.
        if (match && !pieces.empty()) pieces.back().second = range.second;
        else pieces.push_back(range);
        break;
      case SplitBehavior::kMergedWithNext:
        if (match && i + 1 < parts.size()) {
          pieces.push_back({range.first, parts[i + 1].first.second});
          // The following part has been used up by this piece, so the loop must pass over it.
          ++i;
        } else {
          pieces.push_back(range);
        }
        break;
      case SplitBehavior::kContiguous:
        // Looks at the previous part, not the previous piece, to join only a match that directly
        // follows another match.
        if (match && !pieces.empty() && i > 0 && parts[i - 1].second) pieces.back().second = range.second;
        else pieces.push_back(range);
        break;
    }
  }
  out.insert(out.end(), pieces.begin(), pieces.end());
  return {};
}

// Appends steps in the order they will run, calling itself for the members of a Sequence. Missing
// or wrongly typed JSON members throw, and from_json catches that.
std::expected<void, std::string> read_pre_tokenizer(const TokenizerJson& j, std::vector<PreStep>& steps) {
  if (j.is_null()) return {};
  if (!j.is_object() || !j.contains("type")) return std::unexpected("invalid pre_tokenizer");
  const std::string type = j.at("type").get<std::string>();
  if (type == "Sequence") {
    for (const auto& p : j.at("pretokenizers"))
      if (auto r = read_pre_tokenizer(p, steps); !r) return r;
    return {};
  }
  if (type == "ByteLevel") {
    PreStep step;
    step.byte_level = true;
    step.add_prefix_space = j.value("add_prefix_space", false);
    if (j.value("use_regex", true)) {
      // In this pattern a run of spaces leaves its last one to the next word: "a  b" splits into
      // "a", " " and " b".
      auto re = compile(kByteLevelPattern, false);
      if (!re) return std::unexpected(re.error());
      step.regex = std::make_shared<Regex>(std::move(*re));
    }
    // With use_regex false the step has no regex: it splits nothing, but still switches the
    // tokenizer to byte-level symbols.
    steps.push_back(std::move(step));
    return {};
  }
  if (type == "Split") {
    if (j.value("invert", false)) return std::unexpected("inverted Split is not supported");
    const TokenizerJson& pattern = j.at("pattern");
    // Starts as an error, which remains if the pattern has neither of the two known keys.
    std::expected<Regex, std::string> re = std::unexpected(std::string("invalid Split pattern"));
    if (pattern.contains("Regex")) re = compile(pattern.at("Regex").get<std::string>(), false);
    else if (pattern.contains("String")) re = compile(pattern.at("String").get<std::string>(), true);
    if (!re) return std::unexpected(re.error());
    PreStep step;
    step.regex = std::make_shared<Regex>(std::move(*re));
    static const std::map<std::string, SplitBehavior> behaviors{
        {"Isolated", SplitBehavior::kIsolated},
        {"Removed", SplitBehavior::kRemoved},
        {"MergedWithPrevious", SplitBehavior::kMergedWithPrevious},
        {"MergedWithNext", SplitBehavior::kMergedWithNext},
        {"Contiguous", SplitBehavior::kContiguous}};
    auto it = behaviors.find(j.value("behavior", std::string("Isolated")));
    if (it == behaviors.end()) return std::unexpected("unknown Split behavior");
    step.behavior = it->second;
    steps.push_back(std::move(step));
    return {};
  }
  return std::unexpected("unsupported pre_tokenizer " + type);
}

// In a Sequence, one processor that asks for trimming is enough. Only the trimming of offsets is
// taken from the post-processor.
bool post_processor_trims(const TokenizerJson& j) {
  if (!j.is_object()) return false;
  const std::string type = j.value("type", std::string());
  if (type == "Sequence") {
    for (const auto& p : j.value("processors", TokenizerJson::array()))
      if (post_processor_trims(p)) return true;
    return false;
  }
  return (type == "ByteLevel" || type == "RobertaProcessing") && j.value("trim_offsets", false);
}

bool char_start(std::string_view text, std::size_t at) {
  // Positions at or past the end count as starts, which stops the widening loops in bpe at both
  // ends of the text.
  return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

struct Tokenizer::Impl {
  std::unordered_map<std::string, std::uint32_t> vocab;
  // If an added token has the same id as a vocabulary entry, the added text replaces it here,
  // because it is stored later.
  std::unordered_map<std::uint32_t, std::string> by_id;  // vocab and added tokens
  std::unordered_map<std::uint32_t, bool> added_ids;
  // The order matters: encode takes the first entry that fits, so a longer token must come before
  // one that is its prefix.
  std::vector<std::pair<std::string, std::uint32_t>> added;  // longest first
  // Holds the position of each pair in the merges list; a lower rank is merged earlier.
  std::unordered_map<std::string, std::size_t> merge_rank;   // "left\x01right"
  // Stands in for symbols outside the vocabulary. When empty, such a symbol makes encode fail.
  std::optional<std::uint32_t> unk;
  std::vector<PreStep> steps;
  // Chooses between one symbol per byte and one per character in bpe, and tells decode to map
  // characters back to bytes.
  bool byte_level = false;
  bool trim_offsets = false;

  // Starts from the smallest symbols of the piece, merges neighbours until no known pair is left,
  // then looks up each remaining symbol. Tokens are appended to out, so pieces must be passed in
  // text order.
  std::expected<void, std::string> bpe(std::string_view text, Range piece, bool prefix_space, Encoding& out) const {
    struct Symbol {
      std::string text;
      std::size_t start, end;
    };
    std::vector<Symbol> symbols;
    if (byte_level) {
      // The added space is not in the input, so its range is empty. When it merges with the next
      // symbol, the token covers only the real text.
      if (prefix_space && (piece.first == piece.second || text[piece.first] != ' '))
        symbols.push_back({alphabet().of_byte[' '], piece.first, piece.first});
      for (std::size_t i = piece.first; i < piece.second; ++i)
        symbols.push_back({alphabet().of_byte[static_cast<unsigned char>(text[i])], i, i + 1});
    } else {
      for (std::size_t i = piece.first; i < piece.second;) {
        std::size_t j = i + 1;
        while (j < piece.second && !char_start(text, j)) ++j;
        symbols.push_back({std::string(text.substr(i, j - i)), i, j});
        i = j;
      }
    }
    // Each round merges the pair with the lowest rank, the leftmost one if it occurs more than
    // once. For symbols a, b, c with "a b" at rank 5 and "b c" at rank 1, bc is formed first, and
    // a joins it only if "a bc" is listed too. Each round removes one symbol, so the loop ends.
    for (;;) {
      std::size_t best = SIZE_MAX, at = 0;
      for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
        auto it = merge_rank.find(symbols[i].text + '\x01' + symbols[i + 1].text);
        if (it != merge_rank.end() && it->second < best) best = it->second, at = i;
      }
      if (best == SIZE_MAX) break;
      symbols[at].text += symbols[at + 1].text;
      symbols[at].end = symbols[at + 1].end;
      symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
    for (const auto& s : symbols) {
      auto it = vocab.find(s.text);
      std::uint32_t id = 0;
      if (it != vocab.end()) id = it->second;
      else if (unk) id = *unk;
      else return std::unexpected("token not in vocabulary");
      std::size_t start = s.start, end = s.end;
      // A token of spaces alone shrinks to an empty range: [3, 4) becomes [4, 4), which
      // label_spans skips.
      if (trim_offsets) {
        while (start < end && text[start] == ' ') ++start;
        while (end > start && text[end - 1] == ' ') --end;
      }
      // A token holding part of a character covers the whole character.
      while (!char_start(text, start)) --start;
      while (!char_start(text, end)) ++end;
      // Offsets now lie on character boundaries, as label_spans demands. If the two bytes of "é"
      // at 0 and 1 become separate tokens, both get the range [0, 2), so neighbouring ranges may
      // overlap.
      out.ids.push_back(id);
      out.offsets.push_back({start, end});
    }
    return {};
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view text) {
  auto impl = std::make_unique<Impl>();
  try {
    TokenizerJson j = TokenizerJson::parse(text);
    // Offsets refer to the text as received, and a normalizer would change that text before it is
    // split.
    if (j.contains("normalizer") && !j.at("normalizer").is_null())
      return std::unexpected("normalizers are not supported");
    const TokenizerJson& model = j.at("model");
    if (model.value("type", std::string("BPE")) != "BPE") return std::unexpected("only BPE models are supported");
    for (const auto& [token, id] : model.at("vocab").items()) {
      auto n = id.get<std::uint32_t>();
      impl->vocab[token] = n;
      impl->by_id[n] = token;
    }
    std::size_t rank = 0;
    // Position in this list is the rank, so the order of the entries carries meaning. An entry is
    // either one string, "left right", or an array of two strings.
    for (const auto& m : model.at("merges")) {
      std::string left, right;
      if (m.is_string()) {
        const std::string s = m.get<std::string>();
        auto sp = s.find(' ');
        if (sp == std::string::npos) return std::unexpected("invalid merge");
        left = s.substr(0, sp), right = s.substr(sp + 1);
      } else {
        left = m.at(0).get<std::string>(), right = m.at(1).get<std::string>();
      }
      // emplace keeps the first rank of a repeated pair, while the counter still moves on, so
      // later ranks match their list positions.
      impl->merge_rank.emplace(left + '\x01' + right, rank++);
    }
    if (model.contains("unk_token") && model.at("unk_token").is_string()) {
      auto it = impl->vocab.find(model.at("unk_token").get<std::string>());
      if (it != impl->vocab.end()) impl->unk = it->second;
    }
    for (const auto& a : j.value("added_tokens", TokenizerJson::array())) {
      auto id = a.at("id").get<std::uint32_t>();
      std::string content = a.at("content").get<std::string>();
      // An empty token would match everywhere without moving encode forward, and its scan would
      // never end.
      if (content.empty()) continue;
      impl->added.push_back({content, id});
      impl->by_id[id] = content;
      impl->added_ids[id] = true;
    }
    std::sort(impl->added.begin(), impl->added.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    if (auto r = read_pre_tokenizer(j.value("pre_tokenizer", TokenizerJson()), impl->steps); !r)
      return std::unexpected(r.error());
    // Either a ByteLevel step or a ByteLevel decoder is enough to show that the vocabulary is
    // written in the byte alphabet.
    for (const auto& s : impl->steps) impl->byte_level = impl->byte_level || s.byte_level;
    if (j.contains("decoder") && j.at("decoder").is_object() && j.at("decoder").value("type", "") == "ByteLevel")
      impl->byte_level = true;
    impl->trim_offsets = post_processor_trims(j.value("post_processor", TokenizerJson()));
  } catch (const std::exception& e) {
    // Parse errors, absent members and wrong types all arrive here, so callers see a returned
    // error and no JSON exception.
    return std::unexpected(std::string("invalid tokenizer.json: ") + e.what());
  }
  return Tokenizer(std::move(impl));
}

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("tokenizer.json cannot be read");
  std::stringstream buf;
  buf << in.rdbuf();
  if (!in.good() && !in.eof()) return std::unexpected("tokenizer.json cannot be read");
  return from_json(buf.str());
}

std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text) const {
  // Must come first: split_range turns off PCRE2's own UTF check.
  if (!is_valid_utf8(text)) return std::unexpected("input is not valid UTF-8");
  Encoding out;
  // Added tokens first: they are never split further.
  std::vector<std::pair<Range, std::optional<std::uint32_t>>> parts;
  // pos scans the text, and plain marks where the stretch not yet stored begins. With an added
  // token "<x>", the text "ab<x>c" gives [0, 2), [2, 5) with its id, and [5, 6).
  std::size_t pos = 0, plain = 0;
  while (pos < text.size()) {
    bool hit = false;
    for (const auto& [content, id] : impl_->added) {
      if (text.substr(pos, content.size()) == content) {
        if (pos > plain) parts.push_back({{plain, pos}, std::nullopt});
        parts.push_back({{pos, pos + content.size()}, id});
        pos += content.size();
        plain = pos;
        hit = true;
        break;
      }
    }
    if (!hit) ++pos;
  }
  if (plain < text.size()) parts.push_back({{plain, text.size()}, std::nullopt});

  for (const auto& [range, added] : parts) {
    if (added) {
      out.ids.push_back(*added);
      out.offsets.push_back(range);
      continue;
    }
    // Each step splits the pieces left by the one before, so the order of steps affects the
    // result.
    std::vector<Range> pieces{range};
    bool prefix_space = false;
    for (const auto& step : impl_->steps) {
      if (step.add_prefix_space) prefix_space = true;
      if (!step.regex) continue;
      std::vector<Range> next;
      for (const auto& p : pieces)
        if (auto r = split_range(text, p, step, next); !r) return std::unexpected(r.error());
      pieces = std::move(next);
    }
    // The prefix space goes only to the first piece of a stretch that starts at byte 0; text after
    // an added token gets none.
    for (std::size_t i = 0; i < pieces.size(); ++i)
      if (auto r = impl_->bpe(text, pieces[i], prefix_space && i == 0 && range.first == 0, out); !r)
        return std::unexpected(r.error());
  }
  return out;
}

std::expected<std::string, std::string> Tokenizer::decode(std::span<const std::uint32_t> ids) const {
  std::string out;
  for (auto id : ids) {
    auto it = impl_->by_id.find(id);
    if (it == impl_->by_id.end()) return std::unexpected("unknown token id " + std::to_string(id));
    // Added tokens are stored as plain text, so they are copied as they are even in byte-level
    // mode.
    if (!impl_->byte_level || impl_->added_ids.contains(id)) {
      out += it->second;
      continue;
    }
    const std::string& t = it->second;
    for (std::size_t i = 0; i < t.size();) {
      std::size_t j = i + 1;
      while (j < t.size() && (static_cast<unsigned char>(t[j]) & 0xC0) == 0x80) ++j;
      // Turns each alphabet character back into its byte, such as code point 288 into a space. The
      // bytes may form an incomplete character if the ids stop in the middle of one.
      auto b = alphabet().to_byte.find(t.substr(i, j - i));
      if (b == alphabet().to_byte.end()) return std::unexpected("token is not byte-level");
      out.push_back(static_cast<char>(b->second));
      i = j;
    }
  }
  return out;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // Added tokens are searched first, so their id wins over a vocabulary entry with the same text.
  for (const auto& [content, id] : impl_->added)
    if (content == token) return id;
  auto it = impl_->vocab.find(std::string(token));
  if (it == impl_->vocab.end()) return std::nullopt;
  return it->second;
}

std::size_t Tokenizer::vocab_size() const {
  // An added token that is also in the vocabulary is not counted again.
  std::size_t n = impl_->vocab.size();
  for (const auto& [content, id] : impl_->added)
    if (!impl_->vocab.contains(content)) ++n;
  return n;
}

}  // namespace tessmark::morvanta_guard
