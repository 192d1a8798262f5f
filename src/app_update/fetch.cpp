// One manifest request per check: a client of its own, no redirects, a 5 s
// connect limit and a 10 s limit on the whole exchange, the body capped while
// it is read. Also the check_app_update command.
#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "app_config/app_config.h"
#include "app_update/app_update.h"
#include "net/net.h"

#ifndef TESSMARK_UPDATE_BASE_URL
// Runs one update check from command to answer. The command decodes the language, check_app_update
// fetches the manifest with libcurl and passes the body to evaluate_manifest. Two callbacks share
// a Transfer with the fetching function: they stop the exchange early and note why, and the fetch
// turns those notes into one of two error texts. The base address is settled first, and without a
// permitted one no request is made.
#define TESSMARK_UPDATE_BASE_URL ""
#endif

namespace tessmark::commands {
// The manifest language: exactly "zh" or "en".
struct UpdateLanguage {
  std::string value;
};
template <>
struct Decoder<UpdateLanguage> {
  // Matches the whole text exactly, so "EN" and "en-US" are refused. The command can therefore
  // only put "zh" or "en" into the request path.
  static std::expected<UpdateLanguage, std::string> decode(const Json& value) {
    if (!value.is_string()) return std::unexpected("invalid type: " + json_type_name(value) + ", expected a string");
    const auto text = value.get<std::string>();
    if (text != "zh" && text != "en") return std::unexpected("unknown variant `" + text + "`, expected `zh` or `en`");
    return UpdateLanguage{text};
  }
};
}  // namespace tessmark::commands

namespace tessmark::app_update {
namespace {

// Lives on fetch_manifest's stack for the whole transfer. The flags are needed because libcurl
// reports either kind of stop as the same write error.
struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  bool status_refused = false;
  bool too_large = false;
};

// libcurl calls this once for each header line; the blank line marks the end of the headers.
// Returning any count other than the one received aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line != "\r\n" && line != "\n") return size * count;
  // End of the headers: refuse a status other than 200, or a declared length above the cap.
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    t.status_refused = true;
    return 0;
  }
  curl_off_t declared = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  // The length is -1 when the server declares none; that passes here and on_body does the
  // counting. Exactly 1048576 bytes is still accepted.
  if (declared > static_cast<curl_off_t>(kMaxManifestBytes)) {
    t.too_large = true;
    return 0;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Tested before appending, so the body never grows past the cap. With 1048000 bytes held, a
  // chunk of 1000 would make 1049000 and ends the transfer.
  if (t.body.size() + n > kMaxManifestBytes) {
    t.too_large = true;
    return 0;
  }
  t.body.append(data, n);
  return n;
}

// HTTPS always; plain HTTP only where the address names a loopback host.
std::optional<std::string> allowed_protocols(const std::string& base) {
  auto url = net::parse_url(base);
  // Nullopt makes fetch_manifest answer kUnavailable before it creates a curl handle.
  if (!url || !url->host) return std::nullopt;
  if (url->scheme == "https") return "https";
  std::string host = *url->host;
  // Strips the brackets of an IPv6 literal before the loopback test: "[::1]" has 5 characters, and
  // the 3 from index 1 are "::1".
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (url->scheme == "http" && net::is_loopback_host(host)) return "http";
  return std::nullopt;
}

std::expected<std::string, std::string> fetch_manifest(std::string_view language) {
  const auto unavailable = std::unexpected(std::string(kUnavailable));
  std::string base = update_base_url();
  auto protocols = allowed_protocols(base);
  if (!protocols) return unavailable;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Trailing slashes are gone from the base, so the join has a single slash; for "en" the path
  // added is "/updates/en.json".
  const std::string url = base + "/updates/" + std::string(language) + ".json";

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return unavailable;
  curl_slist* raw_headers = curl_slist_append(nullptr, "Accept: application/json");
  raw_headers = curl_slist_append(raw_headers, "Cache-Control: no-cache");
  // libcurl does not copy the header list, so it must stay alive until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, curl_slist_free_all);
  Transfer t{curl.get(), {}, false, false};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols->c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Tessmark");
  // A redirect is left as it is, and on_header then refuses it as a status other than 200.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  // Keeps libcurl from using signals for its timeouts, which is not sound in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(c);
  // The flags come before `rc`, because a stop by a callback also makes `rc` an error. An
  // oversized body must answer kInvalidManifest, while a refused status or a network failure
  // answers kUnavailable.
  if (t.status_refused) return unavailable;
  if (t.too_large) return std::unexpected(std::string(kInvalidManifest));
  if (rc != CURLE_OK) return unavailable;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return unavailable;
  // A member of a local is not moved on return by itself; without the move the body would be
  // copied.
  return std::move(t.body);
}

commands::CommandResult check_command(commands::Invocation& inv) {
  TRY_ARG(language, inv.arg<commands::UpdateLanguage>("language"));
  // The running version is the default value in AppIdentity, so no configuration record is needed
  // here.
  auto result = check_app_update(language.value, app_config::AppIdentity{}.version);
  if (!result) return commands::error_text(result.error());
  return std::move(*result);
}

}  // namespace

std::string update_base_url() {
  // A variable that is set but empty counts as unset and falls back to the build's constant.
  if (const char* v = std::getenv("TESSMARK_UPDATE_BASE_URL"); v && *v) return v;
  return TESSMARK_UPDATE_BASE_URL;
}

// Fetch errors pass through unchanged, so the caller sees either kUnavailable or kInvalidManifest.
std::expected<Json, std::string> check_app_update(std::string_view language, std::string_view running_version) {
  auto body = fetch_manifest(language);
  if (!body) return std::unexpected(body.error());
  return evaluate_manifest(*body, language, running_version);
}

Result<void> register_update_commands(commands::Dispatcher& dispatcher) {
  return commands::register_command(dispatcher, "check_app_update", check_command);
}

}  // namespace tessmark::app_update
