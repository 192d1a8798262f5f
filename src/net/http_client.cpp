// libcurl behind the HTTP client; streamed bodies come through the write
// callback of a multi handle so a cancellation can wake the wait.
#include "net/net.h"

#include <curl/curl.h>

#include <mutex>

#include "support/text.h"

namespace tessmark::net {
namespace {

// Runs HTTP exchanges over libcurl in two ways that share make_easy and the Transfer its callbacks
// fill. HttpClient::send performs one blocking exchange and returns the collected body;
// open_stream gives a CurlStream, whose drive loop moves the transfer forward only while wait_head
// or next_chunk is waiting. The client's constructor calls global_init, which sets libcurl up once
// per process and remembers the outcome for usable(). Helpers further down word the error texts
// and turn body bytes into UTF-8.
bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

// State filled by libcurl's callbacks for one transfer.
struct Transfer {
  std::string url;
  std::string body_out;  // request body, kept alive for the transfer
  std::string received;
  std::string content_type;
  long status = 0;
  bool head_done = false;
  // libcurl keeps only a pointer to this list, so it has to live as long as the transfer uses it.
  ListPtr headers;
};

// Returning any count other than size * n would make libcurl abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->received.append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Every response head starts with such a line, so a 200 after an interim 100 replaces the status
  // and drops the earlier Content-Type. In "HTTP/1.1 200 OK" the space is at index 8 and the three
  // characters from index 9 give 200.
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    t->content_type.clear();
  } else if (line == "\r\n" || line == "\n") {
    // The blank line after an interim 1xx head does not count, because the final head is still to
    // come. A status that could not be read (0) does end the head.
    if (t->status >= 200 || t->status == 0) t->head_done = true;
  } else {
    auto colon = line.find(':');
    if (colon != std::string_view::npos && ascii_lower(line.substr(0, colon)) == "content-type") {
      t->content_type = trim_ascii_whitespace(line.substr(colon + 1));
    }
  }
  return size * n;
}

EasyPtr make_easy(const HttpRequest& request, const HttpRequestExtras& extras, std::chrono::milliseconds connect_timeout,
                  Transfer& t) {
  EasyPtr easy(curl_easy_init());
  if (!easy) return easy;
  CURL* c = easy.get();
  t.url = request.url;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // none, and none from the environment
  // A 3xx therefore reaches the caller as an ordinary response.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 60L);
  // Keeps libcurl from using signals for its time-outs, which do not mix with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (request.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Large image bodies would otherwise wait for "100 Continue" first.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  if (request.method == HttpMethod::kPost) {
    t.body_out = request.json_body.value_or("");
    if (request.json_body) list = curl_slist_append(list, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so the pointer goes to the copy in t rather than to the
    // caller's request. The explicit size below spares libcurl from looking for a terminating NUL.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, t.body_out.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_out.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  for (const std::string& line : extras.headers) list = curl_slist_append(list, line.c_str());
  t.headers.reset(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  return easy;
}

HttpError failure(const Transfer& t) {
  // Until a final head is complete, a failure counts as a failed send, even if the request itself
  // already went out.
  if (!t.head_done) return {HttpError::Kind::kSend, send_error_text(t.url)};
  return {HttpError::Kind::kBody, "request or response body error for url (" + t.url + ")"};
}

class CurlStream final : public HttpStream {
 public:
  CurlStream(const HttpRequest& request, const HttpRequestExtras& extras, std::chrono::milliseconds connect_timeout) {
    multi_ = curl_multi_init();
    easy_ = make_easy(request, extras, connect_timeout, t_);
    head_timeout_ = extras.head_timeout;
    read_timeout_ = extras.read_timeout;
    // Adding the handle only queues it; network traffic begins with the first curl_multi_perform
    // in drive.
    if (multi_ && easy_) curl_multi_add_handle(multi_, easy_.get());
    else broken_ = true;
  }
  ~CurlStream() override {
    // The easy handle must leave the multi handle before either is cleaned up, and the multi
    // handle goes last.
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_.get());
    easy_.reset();
    if (multi_) curl_multi_cleanup(multi_);
  }

  std::expected<long, HttpError> wait_head(const std::shared_ptr<Cancellation>& cancel) override {
    auto r = drive(cancel, [&] { return t_.head_done; }, head_timeout_);
    if (!r) return std::unexpected(r.error());
    // drive also returns without an error when the transfer ends early, so a missing head has to
    // be checked for here.
    if (!t_.head_done) return std::unexpected(failure(t_));
    return t_.status;
  }

  std::expected<std::optional<std::string>, HttpError> next_chunk(
      const std::shared_ptr<Cancellation>& cancel) override {
    // Body bytes that arrived together with the head are already in received; then this returns
    // without running the transfer further.
    auto r = drive(cancel, [&] { return !t_.received.empty(); }, read_timeout_);
    if (!r) return std::unexpected(r.error());
    if (!t_.received.empty()) {
      std::string chunk = std::move(t_.received);
      // A moved-from string has an unspecified value, and drive takes a non-empty buffer as new
      // data.
      t_.received.clear();
      return std::optional<std::string>(std::move(chunk));
    }
    // Reached only with an empty buffer, so bytes received before a failure are handed out first
    // and the error comes on a later call. After a successful end, finished_ stays true and
    // further calls keep returning nothing.
    if (result_ != CURLE_OK) return std::unexpected(failure(t_));
    return std::optional<std::string>();
  }

  const std::string& content_type() const override { return t_.content_type; }

 private:
  // Runs the transfer until `ready` holds, it ends, or the request is cancelled.
  // A `limit` above zero bounds this one wait.
  template <class Ready>
  std::expected<void, HttpError> drive(const std::shared_ptr<Cancellation>& cancel, Ready ready,
                                       std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
    if (broken_) return std::unexpected(HttpError{HttpError::Kind::kSend, send_error_text(t_.url)});
    std::unique_ptr<CancelWatch> waiter;
    // curl_multi_wakeup may be called from another thread while this one polls. A wake that comes
    // just before the poll is not lost: the next curl_multi_poll returns at once, and the loop
    // then sees fired().
    if (cancel) waiter = cancel->watch([m = multi_] { curl_multi_wakeup(m); });
    // Taken anew for each call, so read_timeout_ bounds the gap between two pieces and not the
    // whole body.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (waiter && waiter->fired()) return std::unexpected(HttpError{HttpError::Kind::kCancelled, "cancelled"});
      // Data that is already there, or a finished transfer, wins over a deadline that has passed
      // in the meantime.
      if (limit.count() > 0 && !ready() && !finished_ && std::chrono::steady_clock::now() >= deadline)
        return std::unexpected(HttpError{t_.head_done ? HttpError::Kind::kBody : HttpError::Kind::kSend,
                                         "operation timed out for url (" + t_.url + ")"});
      if (ready() || finished_) return {};
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      // The multi handle carries a single transfer, so a DONE message can only be about this one.
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          finished_ = true;
          // Kept rather than returned at once, because received may still hold bytes for
          // next_chunk.
          result_ = msg->data.result;
        }
      }
      if (ready() || finished_) continue;
      // These are upper bounds; socket activity or a wake ends the poll sooner. The shorter one
      // makes a deadline be noticed at most about 200 ms late.
      curl_multi_poll(multi_, nullptr, 0, limit.count() > 0 ? 200 : 1000, nullptr);
    }
  }

  // The callbacks hold the address of this member, so it must stay in place for as long as easy_
  // exists.
  Transfer t_;
  std::chrono::milliseconds head_timeout_{0}, read_timeout_{0};
  CURLM* multi_ = nullptr;
  EasyPtr easy_;
  bool broken_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
};

struct Reason {
  long code;
  const char* phrase;
};
constexpr Reason kReasons[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
    {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
    {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
    {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
    {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
    {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
    {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
    {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
    {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
    {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
    {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
};


// Units outside the surrogate range map directly to a code point; a surrogate without its partner
// becomes U+FFFD, so bad input never fails the conversion.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  std::string out;
  auto unit = [&](std::size_t i) -> std::uint32_t {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      std::uint32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // extra step of 2 skips the low half, which would otherwise be read again as a lone
        // surrogate.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  // An odd byte left at the end is half a unit and also becomes U+FFFD.
  if (i < bytes.size()) append_utf8(out, 0xFFFD);
  return out;
}

// Gives the charset in lower case without quotes, or an empty string if none is named: 'text/html;
// Charset="UTF-8"; x=1' gives utf-8. decode_body_text compares against lower-case names and relies
// on this.
std::string charset_of(const std::string& content_type) {
  auto lower = ascii_lower(content_type);
  auto pos = lower.find("charset=");
  if (pos == std::string::npos) return {};
  auto value = lower.substr(pos + 8);
  auto end = value.find(';');
  if (end != std::string::npos) value.resize(end);
  value = trim_ascii_whitespace(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

HttpClient::HttpClient(std::chrono::milliseconds connect_timeout)
    : connect_timeout_(connect_timeout), usable_(global_init()) {}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request, const HttpRequestExtras& extras) const {
  // Declared before the easy handle so that it is destroyed after it; libcurl holds pointers into
  // it.
  Transfer t;
  auto easy = make_easy(request, extras, connect_timeout_, t);
  if (!easy) return std::unexpected(HttpError{HttpError::Kind::kSend, send_error_text(request.url)});
  CURLcode rc = curl_easy_perform(easy.get());
  // The return code covers the transport only, so a 404 with a complete body is still CURLE_OK.
  if (rc != CURLE_OK) return std::unexpected(failure(t));
  return HttpResponse{t.status, t.content_type, std::move(t.received)};
}

std::unique_ptr<HttpStream> HttpClient::open_stream(const HttpRequest& request, const HttpRequestExtras& extras) const {
  return std::make_unique<CurlStream>(request, extras, connect_timeout_);
}

std::string status_with_reason(long status) {
  for (const auto& r : kReasons) {
    if (r.code == status) return std::to_string(status) + " " + r.phrase;
  }
  return std::to_string(status) + " <unknown status code>";
}

std::string http_status_error_text(long status, const std::string& url) {
  // Whatever lies outside 400 to 499 is worded as a server error, so the text only fits a status
  // already known to be a failure.
  const char* kind = status >= 400 && status <= 499 ? "HTTP status client error" : "HTTP status server error";
  return std::string(kind) + " (" + status_with_reason(status) + ") for url (" + url + ")";
}

std::string send_error_text(const std::string& url) { return "error sending request for url (" + url + ")"; }

std::string decode_body_text(const std::string& body, const std::string& content_type) {
  std::string_view view(body);
  // A byte order mark outranks the declared charset and is cut off before decoding.
  if (view.starts_with("\xEF\xBB\xBF")) return utf8_lossy(view.substr(3));
  if (view.starts_with("\xFF\xFE")) return utf16_to_utf8(view.substr(2), false);
  if (view.starts_with("\xFE\xFF")) return utf16_to_utf8(view.substr(2), true);
  const std::string charset = charset_of(content_type);
  // Plain "utf-16" without a byte order mark is read as little-endian.
  if (charset == "utf-16le" || charset == "utf-16") return utf16_to_utf8(view, false);
  if (charset == "utf-16be") return utf16_to_utf8(view, true);
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "windows-1252") {
    std::string out;
    // Each byte becomes the code point of the same number: 0xE9 gives U+00E9, two bytes in UTF-8.
    // The unsigned loop variable keeps bytes above 0x7F from turning negative.
    for (unsigned char c : view) append_utf8(out, c);
    return out;
  }
  return utf8_lossy(view);
}

}  // namespace tessmark::net
