// One model file from its sources: resume the ".part" with a Range request, check the
// answer before writing, stream the body, verify size and digest, move it into place.
#include <curl/curl.h>

#include <chrono>

#include "platform/file_facts.h"
#include "privacy_model_assets/privacy_model_assets.h"
#include "support/unique_fd.h"

namespace tessmark::privacy_model_assets {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kStorage = "storage_unavailable";
constexpr const char* kFailed = "download_failed";

// Strict decimal parser: one leading plus is allowed, but empty input, a lone plus, a space or any
// other non-digit gives nullopt, as does a value beyond 64 bits.
std::optional<std::uint64_t> read_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so the next line cannot wrap. The maximum is 18446744073709551615:
    // with v at 1844674407370955161, a digit 5 passes and a 6 is refused.
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Only "bytes <offset>-<size-1>/<size>" resumes the copy we hold.
bool content_range_ok(std::string_view v, std::uint64_t offset, std::uint64_t size) {
  if (v.empty()) return false;
  for (char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  if (v.size() < 6 || !v.starts_with("bytes ")) return false;
  v.remove_prefix(6);
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return false;
  auto range = v.substr(0, slash);
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return false;
  auto start = read_u64(range.substr(0, dash)), end = read_u64(range.substr(dash + 1)), total = read_u64(v.substr(slash + 1));
  return start == offset && end == size - 1 && total == size;
}

// Looks at the entry itself and not at its target, so a link that points nowhere is found too. A
// missing path is not a link.
bool is_link(const fs::path& p) {
  auto f = platform::path_facts(p.string(), false);
  return f && f->type == platform::FileType::kSymlink;
}

bool present(const fs::path& p) { return platform::path_facts(p.string(), false).has_value(); }

// Callers pass a .part whose digest has just matched. If the old target cannot be removed, the
// .part stays where it is for a later attempt.
std::expected<void, std::string> move_into_place(const fs::path& part, const fs::path& final_path) {
  std::error_code ec;
  if (present(final_path) && !fs::remove(final_path, ec)) return std::unexpected(kStorage);
  fs::rename(part, final_path, ec);
  if (ec) return std::unexpected(kStorage);
  return {};
}

// An attempt's failure; `source` when the source failed (a wrong answer or bytes, a broken
// transfer), where the next source may do better.
struct AttemptFailure {
  ModelFault fault;
  bool source = false;
};

// For failures that another source cannot mend, such as storage trouble or a cancel: source stays
// false, and privacy_model_download stops there.
std::unexpected<AttemptFailure> fault(ModelFault f) { return std::unexpected(AttemptFailure{std::move(f)}); }
std::unexpected<AttemptFailure> source_fault() { return std::unexpected(AttemptFailure{kFailed, true}); }

// State shared by attempt and the curl callbacks, which receive it as their user pointer. It lives
// on attempt's stack and points to attempt's locals and arguments, so the curl handle must not
// outlast that call.
struct Transfer {
  UniqueFd file;
  // offset is the resume point and drops to 0 when the server sends the whole file. written counts
  // the resumed bytes as well, and size, taken from the manifest, is its ceiling.
  std::uint64_t offset = 0, written = 0, size = 0;
  bool head_checked = false;
  std::optional<AttemptFailure> error;  // set when a callback stopped the transfer
  std::string content_range;
  CURL* curl = nullptr;
  const fs::path* part = nullptr;
  const DownloadProgress* progress = nullptr;
  std::string kind;
  Clock::time_point last_report;
  const CancelFlag* cancel = nullptr;
};

// curl passes one complete header line per call, not null-terminated, so the length has to come
// from size * n.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A status line opens a new response, for example after a redirect; a Content-Range from an
  // earlier response must not count for this one.
  if (line.starts_with("HTTP/")) t->content_range.clear();
  constexpr std::string_view key = "content-range:";
  if (line.size() > key.size()) {
    // Header names are case-insensitive, so the name is lowered before it is compared.
    std::string lower(line.substr(0, key.size()));
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == key) {
      auto v = line.substr(key.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
      t->content_range = std::string(v);
    }
  }
  return size * n;
}

// The head is checked when the first piece of the body arrives, before anything is written.
bool check_head(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  // A 200 carries the whole file even if a range was asked for, so writing restarts at 0. A 206 is
  // accepted only for a resume whose range fits, and any other status counts against the source.
  if (status == 200) {
    t.offset = 0;
  } else if (!(status == 206 && t.offset > 0 && content_range_ok(t.content_range, t.offset, t.size))) {
    t.error = AttemptFailure{kFailed, true};
    return false;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // The length covers only what is still to come: with size 1000 and offset 400, more than 600 is
  // refused. A negative length means unknown, and on_body's own limit then has to catch an
  // overlong body.
  if (length >= 0 && static_cast<std::uint64_t>(length) > t.size - t.offset) {
    t.error = AttemptFailure{kFailed, true};
    return false;
  }
  // Opened only once the answer has been accepted, so a refused response leaves the .part as it
  // was, ready to resume.
  auto fd = platform::open_for_writing(t.part->string(), t.offset > 0);
  if (!fd) {
    t.error = AttemptFailure{kStorage};
    return false;
  }
  t.file = std::move(*fd);
  t.written = t.offset;
  if (t.progress->on_bytes) t.progress->on_bytes(t.written, t.kind);
  t.last_report = Clock::now();
  t.head_checked = true;
  return true;
}

// Returning 0 for a piece of data makes curl stop the transfer. The real cause is in t->error,
// which attempt looks at before curl's own result code.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->head_checked && !check_head(*t)) return 0;
  if (*t->cancel && (*t->cancel)->load()) {
    t->error = AttemptFailure{ModelFault::cancelled()};
    return 0;
  }
  // The first test catches a sum that wraps around; the second stops a body longer than the
  // manifest allows before the excess reaches the disk.
  if (t->written + len < t->written || t->written + len > t->size) {
    t->error = AttemptFailure{kFailed, true};
    return 0;
  }
  if (platform::write_all(t->file.get(), std::string_view(data, len))) {
    t->error = AttemptFailure{kStorage};
    return 0;
  }
  t->written += len;
  // Spaces the reports by more than 200 ms. The last pieces may go unreported here, so attempt
  // reports the final count itself.
  if (Clock::now() - t->last_report > std::chrono::milliseconds(200)) {
    if (t->progress->on_bytes) t->progress->on_bytes(t->written, t->kind);
    t->last_report = Clock::now();
  }
  return len;
}

// Tries one source: keep a final file that verifies, else promote a complete .part, else download
// and verify. An interrupted transfer leaves its .part behind, and the next attempt, even from
// another source, resumes it.
std::expected<void, AttemptFailure> attempt(const DownloadSource& source, const fs::path& folder,
                                            const ManifestFile& file, const CancelFlag& cancel,
                                            const DownloadProgress& progress) {
  const auto raised = [&] { return cancel && cancel->load(); };
  if (raised()) return fault(ModelFault::cancelled());
  const fs::path final_path = folder / file.name;
  const fs::path part = folder / (file.name + ".part");
  // Checked before either path is hashed, written or removed. A link under one of these names is a
  // storage fault, so no further source is tried.
  if (is_link(final_path) || is_link(part)) return fault(kStorage);
  auto valid = privacy_model_verify_file(final_path, file.size, file.sha256, cancel);
  if (!valid) return fault(valid.error());
  if (*valid) {
    if (progress.on_bytes) progress.on_bytes(file.size, source.kind);
    return {};
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fault(kStorage);
  // A run that stopped between its last write and the rename leaves a complete .part, which can be
  // moved into place without any transfer.
  auto part_valid = privacy_model_verify_file(part, file.size, file.sha256, cancel);
  if (!part_valid) return fault(part_valid.error());
  if (*part_valid) {
    if (raised()) return fault(ModelFault::cancelled());
    if (auto m = move_into_place(part, final_path); !m) return fault(m.error());
    if (progress.on_bytes) progress.on_bytes(file.size, source.kind);
    return {};
  }
  std::uint64_t offset = 0;
  // The length of the .part is the resume point. A missing .part means 0; any other failure to
  // read its facts is a storage fault.
  if (auto f = platform::path_facts(part.string(), false)) offset = f->size;
  else if (f.error() != std::errc::no_such_file_or_directory) return fault(kStorage);
  // A .part of full length has already failed its digest above, and a longer one cannot be right,
  // so both start over. With size 1000, a .part of 400 resumes at 400 and one of 1000 restarts at
  // 0.
  if (offset >= file.size) offset = 0;

  Transfer t;
  t.offset = offset, t.size = file.size, t.part = &part, t.progress = &progress, t.kind = source.kind;
  t.cancel = &cancel;
  if (progress.on_bytes) progress.on_bytes(offset, source.kind);
  if (raised()) return fault(ModelFault::cancelled());

  CURL* curl = curl_easy_init();
  if (!curl) return source_fault();
  t.curl = curl;
  const std::string range = "bytes=" + std::to_string(offset) + "-";
  curl_easy_setopt(curl, CURLOPT_URL, source.url.c_str());
  // Never the system proxy; only the one the settings name.
  curl_easy_setopt(curl, CURLOPT_PROXY, progress.proxy.c_str());
  if (progress.proxy.empty()) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
  // With the next line: less than 1 byte a second for 30 seconds ends the transfer, so a stalled
  // source fails and the next one gets its turn.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // A source that starts on https may not be redirected down to http; one that starts on http may
  // go to either.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, source.url.starts_with("https://") ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which does not suit transfers on worker
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Skips the six characters of "bytes=", since curl takes the bare range: "bytes=400-" is passed
  // as "400-".
  if (offset > 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str() + 6);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

  // Driving the transfer step by step lets the loop look at the cancel flag and the clock, even
  // while no data arrives.
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, curl);
  const auto started = Clock::now();
  CURLcode result = CURLE_OK;
  bool done = false, timed_out = false;
  while (!done) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE) result = msg->data.result, done = true;
    if (done || running == 0) break;
    if (raised()) {
      t.error = AttemptFailure{ModelFault::cancelled()};
      break;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The status stays 0 until a response head arrives, so this limits the wait for the first
    // answer to 60 seconds. After that the low-speed limit takes over.
    if (status == 0 && Clock::now() - started > std::chrono::seconds(60)) {
      timed_out = true;
      break;
    }
    // Waits for socket activity, but no longer than 100 ms, so a cancel is noticed soon on a
    // silent connection.
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  // A head without a body (an empty file or an error status) still gets its check.
  if (done && result == CURLE_OK && !t.head_checked && !t.error) check_head(t);
  // The easy handle is detached before either handle is freed, the order libcurl asks for.
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(curl);

  if (t.error) return std::unexpected(*t.error);
  if (timed_out || !done || result != CURLE_OK) return raised() ? fault(ModelFault::cancelled()) : source_fault();
  // Synced and closed before the file is hashed and renamed, so the final name is not given to
  // data still waiting to be written.
  if (platform::sync_file(t.file.get())) return fault(kStorage);
  t.file.reset();
  if (raised()) return fault(ModelFault::cancelled());
  // A body that ended early counts against the source, but the .part stays, so the next attempt
  // can continue from it.
  if (t.written < file.size) return source_fault();
  if (progress.on_bytes) progress.on_bytes(t.written, source.kind);
  auto ok = privacy_model_verify_file(part, file.size, file.sha256, cancel);
  if (!ok) return fault(ok.error());
  // Full length with a wrong digest: resuming would build on bad bytes, so the .part is removed
  // and the next source starts from 0.
  if (!*ok) {
    if (!fs::remove(part, ec)) return fault(kStorage);
    return std::unexpected(AttemptFailure{ModelFault::verification_failed(), true});
  }
  if (raised()) return fault(ModelFault::cancelled());
  if (auto m = move_into_place(part, final_path); !m) return fault(m.error());
  return {};
}

}  // namespace

// The order is the order of trying: the mirror comes first, and only when asked for, with the main
// endpoint behind it. An empty base leaves its source out, so the list can be empty.
std::vector<DownloadSource> download_sources(const ModelConfig& config, const std::string& file, bool mirror_first) {
  const std::string path = "/morvanta-guard/resolve/" + config.revision + "/int8/" + file;
  std::vector<DownloadSource> out;
  if (mirror_first && !config.mirror.empty()) out.push_back({config.mirror + path, "hf_mirror"});
  if (!config.endpoint.empty()) out.push_back({config.endpoint + path, "huggingface"});
  return out;
}

std::expected<void, ModelFault> privacy_model_download(const std::vector<DownloadSource>& sources,
                                                       const fs::path& folder, const ManifestFile& file,
                                                       const CancelFlag& cancel, const DownloadProgress& progress) {
  // Also the answer when there are no sources at all.
  ModelFault last = kFailed;
  for (std::size_t i = 0; i < sources.size() && i < 2; ++i) {
    if (cancel && cancel->load()) return std::unexpected(ModelFault::cancelled());
    auto r = attempt(sources[i], folder, file, cancel, progress);
    // A cancel outranks the attempt's own outcome, success included, so one raised just as the
    // file lands is still reported as cancelled.
    if (cancel && cancel->load()) return std::unexpected(ModelFault::cancelled());
    if (r) return {};
    if (!r.error().source) return std::unexpected(r.error().fault);
    last = r.error().fault;
  }
  return std::unexpected(last);
}

}  // namespace tessmark::privacy_model_assets
