// Rebuilding the capture run file within its limit from its newest lines, and
// marking the later lines of sessions that lost lines (retentionTruncated).
#include <algorithm>
#include <cerrno>
#include <span>
#include <unordered_map>

#include "capture_diagnostics/capture_line.h"
#include "capture_diagnostics/capture_writer_state.h"
#include "platform/file_facts.h"
#include "support/atomic_file.h"

namespace tessmark::capture_diagnostics {
namespace {

constexpr std::size_t kParseLimit = 16'385;  // line content plus its line feed
constexpr std::uint64_t kTailWindow = 5'242'880;
constexpr std::uint64_t kLiveWindowMs = 300'000;

std::optional<CaptureLogRecord> parse_for_retention(std::string_view line) {
  if (line.size() > kParseLimit) return std::nullopt;
  return capture_log_line_accept(line);
}

bool has_session_key(const CaptureLogRecord& r) { return r.session_known && identifier_is_valid(r.capture_id); }

struct LineEntry {
  std::size_t start = 0, end = 0;
  std::optional<std::string> replacement;
  bool kept = false;
  std::size_t length() const { return replacement ? replacement->size() : end - start; }
};

struct Group {
  std::vector<std::size_t> lines;
  std::optional<std::pair<std::string, std::string>> key;  // (runId, captureId)
  std::uint64_t total_bytes = 0;
  std::uint64_t last_monotonic_ms = 0;
  bool has_final_outcome = false;
  bool has_truncated_line = false;
  bool holds_incoming = false;
  bool newest_accepted = false;
};

constexpr std::size_t kFactsCacheMax = 65'536;

}  // namespace

LineFacts line_facts_of(const CaptureLogRecord& r) {
  return LineFacts{true, r.run_id, r.capture_id, r.session_known, r.retention_truncated, r.stage == kStageFinalOutcome,
                   r.monotonic_ms};
}

void CaptureJournalWriter::remember(std::string_view line, LineFacts facts) {
  if (facts_cache.size() >= kFactsCacheMax) facts_cache.clear();
  facts_cache[std::hash<std::string_view>{}(line)] = {line.size(), std::move(facts)};
}

const LineFacts* CaptureJournalWriter::recall(std::string_view line) const {
  auto it = facts_cache.find(std::hash<std::string_view>{}(line));
  if (it == facts_cache.end() || it->second.first != line.size()) return nullptr;
  return &it->second.second;
}

MarkedLine capture_mark_incoming(const CaptureJournalWriter& w, const std::string& line, const CaptureLogRecord* known) {
  MarkedLine out;
  out.incoming = &line;
  if (known && line.size() <= kParseLimit) {
    out.record = known;
  } else {
    out.parsed = parse_for_retention(line);
    if (out.parsed) out.record = &*out.parsed;
  }
  if (!out.record) return out;
  const CaptureLogRecord& r = *out.record;
  const auto& st = w.retention_state;
  if (r.retention_truncated || !st.run_id || *st.run_id != r.run_id || !has_session_key(r)) return out;
  bool mark;
  if (st.truncated_sessions.contains(r.capture_id)) mark = true;
  else if (st.seen_sessions.contains(r.capture_id)) mark = false;
  else mark = capture_id_trailing_number(r.capture_id) <= st.truncation_watermark;
  if (mark) {
    out.replacement = capture_log_record_write_line(r);
    out.marked = true;
  }
  return out;
}

void capture_bookkeeping_after_append(CaptureJournalWriter& w, const MarkedLine& written) {
  if (!written.record) return;
  const CaptureLogRecord& r = *written.record;
  {
    LineFacts facts = line_facts_of(r);
    if (written.marked) facts.retention_truncated = true;
    w.remember(written.line(), std::move(facts));
  }
  auto& st = w.retention_state;
  if (!st.run_id || *st.run_id != r.run_id) st = CaptureRetentionState{r.run_id, {}, {}, 0};
  if (!has_session_key(r)) return;
  st.seen_sessions.insert(r.capture_id);
  if (written.marked || r.retention_truncated) st.truncated_sessions.insert(r.capture_id);
}

IoResult<void> capture_rebuild_active_file(CaptureJournalWriter& w, const std::string& incoming) {
  const std::uint64_t limit = w.limit;
  // 1-2: read the tail window, starting at a line boundary.
  auto hs = platform::open_file_facts(w.active_fd.get());
  if (!hs) return std::unexpected(os_error(hs.error().value()));
  const std::uint64_t file_size = hs->size;
  const std::uint64_t window = std::min<std::uint64_t>(limit, kTailWindow);
  const bool larger_than_window = file_size > window;
  std::uint64_t start = 0;
  bool boundary = true;
  if (larger_than_window) {
    start = file_size - window;
    char before = 0;
    auto n = platform::read_at(w.active_fd.get(), start - 1, std::span<char>(&before, 1));
    if (!n) return std::unexpected(os_error(n.error().value()));
    if (*n == 0) return std::unexpected(io_error("failed to fill whole buffer"));
    boundary = before == '\n';
  }
  std::string buf;
  buf.resize(file_size - start);
  auto got = platform::read_at(w.active_fd.get(), start, std::span<char>(buf.data(), buf.size()));
  if (!got) return std::unexpected(os_error(got.error().value()));
  buf.resize(*got);
  if (!boundary) {
    auto lf = buf.find('\n');
    buf.erase(0, lf == std::string::npos ? buf.size() : lf + 1);
  }
  // 3: drop a torn last line, then append the incoming line.
  auto last_lf = buf.rfind('\n');
  buf.resize(last_lf == std::string::npos ? 0 : last_lf + 1);
  const std::size_t incoming_offset = buf.size();
  buf += incoming;
  // 4: the incoming line's identity drives the group order.
  auto incoming_record = parse_for_retention(incoming);
  std::optional<std::string> incoming_run;
  std::uint64_t incoming_mono = 0;
  if (incoming_record) {
    incoming_run = incoming_record->run_id;
    incoming_mono = incoming_record->monotonic_ms;
  }
  // 5: split into lines and groups.
  std::vector<LineEntry> entries;
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> group_of;
  std::size_t incoming_entry = SIZE_MAX;
  for (std::size_t pos = 0; pos < buf.size();) {
    auto lf = buf.find('\n', pos);
    std::size_t end = lf == std::string::npos ? buf.size() : lf + 1;
    std::string_view text(buf.data() + pos, end - pos);
    bool is_incoming = pos == incoming_offset;
    LineFacts parsed_facts;
    const LineFacts* facts = nullptr;
    if (is_incoming) {
      if (incoming_record) {
        parsed_facts = line_facts_of(*incoming_record);
        facts = &parsed_facts;
      }
    } else if (text.size() <= kParseLimit) {
      facts = w.recall(text);
      if (!facts) {
        auto rec = capture_log_line_accept(text);
        if (rec) parsed_facts = line_facts_of(*rec);
        w.remember(text, parsed_facts);
        facts = parsed_facts.accepted ? &parsed_facts : nullptr;
      } else if (!facts->accepted) {
        facts = nullptr;
      }
    }
    if (facts || is_incoming) {
      std::size_t idx = entries.size();
      entries.push_back(LineEntry{pos, end, std::nullopt, false});
      if (is_incoming) incoming_entry = idx;
      std::size_t g;
      if (facts && facts->session_known && identifier_is_valid(facts->capture_id)) {
        std::string map_key = facts->run_id;
        map_key += '\n';
        map_key += facts->capture_id;
        auto [it, inserted] = group_of.emplace(map_key, groups.size());
        if (inserted) {
          groups.emplace_back();
          groups.back().key = std::pair{facts->run_id, facts->capture_id};
        }
        g = it->second;
      } else {
        g = groups.size();
        groups.emplace_back();
      }
      Group& grp = groups[g];
      grp.lines.push_back(idx);
      grp.total_bytes += end - pos;
      if (facts) {
        grp.last_monotonic_ms = facts->monotonic_ms;
        if (facts->final_outcome) grp.has_final_outcome = true;
        if (facts->retention_truncated) grp.has_truncated_line = true;
      }
      grp.newest_accepted = facts != nullptr;
      if (is_incoming) grp.holds_incoming = true;
    }
    pos = end;
  }
  // 6: order the groups.
  auto group_class = [&](const Group& g) {
    if (g.holds_incoming) return 0;
    if (g.key && incoming_run && g.key->first == *incoming_run && !g.has_final_outcome) {
      std::uint64_t age = incoming_mono > g.last_monotonic_ms ? incoming_mono - g.last_monotonic_ms : 0;
      if (age <= kLiveWindowMs) return 1;
    }
    return 2;
  };
  std::vector<std::size_t> order(groups.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    int ca = group_class(groups[a]), cb = group_class(groups[b]);
    if (ca != cb) return ca < cb;
    return groups[a].lines.back() > groups[b].lines.back();
  });
  // 7-8: keep within the budget.
  const std::uint64_t budget = std::max<std::uint64_t>(limit - limit / 4, incoming.size());
  std::uint64_t remaining = budget;
  const auto& old_state = w.retention_state;
  std::uint64_t watermark =
      (incoming_run == old_state.run_id) ? old_state.truncation_watermark : 0;
  CaptureRetentionState next;
  next.run_id = incoming_run;
  for (std::size_t gi : order) {
    Group& g = groups[gi];
    std::optional<std::string> marker;
    if (g.key && (larger_than_window || g.total_bytes > budget)) {
      const LineEntry& newest = entries[g.lines.back()];
      std::string_view text(buf.data() + newest.start, newest.end - newest.start);
      if (text.size() <= kParseLimit && g.newest_accepted) {
        auto rec = capture_log_line_accept(text);
        if (rec) marker = capture_log_record_write_line(*rec);
      }
    }
    const std::uint64_t newest_len = entries[g.lines.back()].end - entries[g.lines.back()].start;
    const std::uint64_t newest_cost = marker ? marker->size() : newest_len;
    const std::uint64_t group_cost = g.total_bytes - newest_len + newest_cost;
    bool keep_whole = false, keep_part = false;
    if (g.holds_incoming) {
      if (newest_cost > remaining) {
        remaining = newest_cost;
        if (newest_cost > limit)
          return std::unexpected(io_error("capture diagnostic retention marker exceeds the active log size limit"));
      }
      if (group_cost <= remaining) keep_whole = true;
      else keep_part = true;
    } else if (group_cost <= remaining) {
      keep_whole = true;
    } else if (g.total_bytes > budget) {
      keep_part = true;
    }
    std::size_t kept_count = 0;
    if (keep_whole) {
      for (std::size_t li : g.lines) entries[li].kept = true;
      kept_count = g.lines.size();
      remaining -= group_cost;
    } else if (keep_part) {
      for (std::size_t k = g.lines.size(); k-- > 0;) {
        std::size_t li = g.lines[k];
        std::uint64_t cost = (k + 1 == g.lines.size()) ? newest_cost : entries[li].end - entries[li].start;
        if (cost > remaining) break;
        entries[li].kept = true;
        remaining -= cost;
        ++kept_count;
      }
    }
    if (kept_count > 0 && marker) entries[g.lines.back()].replacement = std::move(marker);
    if (g.key && incoming_run && g.key->first == *incoming_run) {
      bool whole = keep_whole;
      if (kept_count > 0) {
        next.seen_sessions.insert(g.key->second);
        if (larger_than_window || g.has_truncated_line || !whole) next.truncated_sessions.insert(g.key->second);
      }
      if (larger_than_window || !whole)
        watermark = std::max(watermark, capture_id_trailing_number(g.key->second));
    }
  }
  // 9: assemble.
  if (incoming_entry == SIZE_MAX || !entries[incoming_entry].kept)
    return std::unexpected(io_error("capture diagnostic retention could not retain the incoming record within its limit"));
  std::string content;
  content.reserve(budget);
  for (const auto& e : entries) {
    if (!e.kept) continue;
    if (e.replacement) content += *e.replacement;
    else content.append(buf, e.start, e.end - e.start);
  }
  if (content.size() > limit)
    return std::unexpected(io_error("capture diagnostic retention could not retain the incoming record within its limit"));
  // 10-11: write the rebuild file beside the run file.
  w.close_active();
  if (int err = make_directories(w.directory)) return std::unexpected(os_error(err));
  const std::string run_path = w.run_path();
  auto writer = AtomicFileWriter::create(run_path, 0600);
  if (!writer) return std::unexpected(os_error(writer.error().value()));
  auto cleanup_fail = [&](IoError e) -> IoResult<void> {
    w.size = 0;
    return std::unexpected(std::move(e));
  };
  if (auto ec = writer->write(content)) return cleanup_fail(os_error(ec.value()));
  if (auto ec = writer->sync()) return cleanup_fail(os_error(ec.value()));
  // 12-13: the run path must not have become a directory or link; rename over it.
  auto st = entry_stat(run_path);
  if (st && (is_plain_dir(*st) || is_link(*st)))
    return cleanup_fail(io_error("capture diagnostic replacement path is not a plain file"));
  if (!st && st.error() != ENOENT) return cleanup_fail(os_error(st.error()));
  if (run_path.find('\0') != std::string::npos) return cleanup_fail(io_error("path contains a null character"));
  if (auto ec = writer->replace_target()) return cleanup_fail(os_error(ec.value()));
  // 14: the next append opens the new file.
  for (const auto& e : entries)
    if (e.kept && e.replacement) {
      if (const LineFacts* f = w.recall(std::string_view(buf.data() + e.start, e.end - e.start))) {
        LineFacts marked = *f;
        marked.retention_truncated = true;
        w.remember(*e.replacement, std::move(marked));
      }
    }
  w.size = content.size();
  w.needs_separator = false;
  next.truncation_watermark = watermark;
  w.retention_state = std::move(next);
  return {};
}

}  // namespace tessmark::capture_diagnostics
