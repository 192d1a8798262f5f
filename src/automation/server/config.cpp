// The automation configuration on disk and the access token. The file holds the token,
// so it is written atomically and readable by the user alone.
#include <fstream>
#include <sstream>

#include "automation/server/server.h"
#include "platform/file_facts.h"
#include "support/atomic_file.h"

namespace tessmark::automation::server {

namespace {

// Turns the automation settings into JSON and back, makes new access tokens, and derives the
// access grants that tool calls are checked against. Loading and saving pass the same validity
// check, so a configuration that breaks its rules neither takes effect from disk nor gets written.
// Nothing here keeps state or takes a lock; in the commands, callers hold the state's mutex and
// replace the configuration in memory only after the save has succeeded.
constexpr const char* kFileName = "device-transfer-ai-settings.json";

std::string config_path(const std::string& data_dir) { return data_dir + "/" + kFileName; }

// Accepts exactly 64 hex digits in either case, the length random_hex_token produces.
bool is_hex_token(const std::string& token) {
  if (token.size() != 64) return false;
  // The cast keeps a negative char from a damaged file out of isxdigit, whose behaviour is
  // undefined for such values.
  for (char c : token)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Port 1023 is refused and 1024 passes; the 16-bit type sets the upper bound.
bool is_valid(const AutomationConfig& config) {
  if (config.version != 1 || config.port < 1024) return false;
  if (config.allowed_folders.size() > 32) return false;
  // The empty test must come first, since front() on an empty string is undefined.
  for (const std::string& folder : config.allowed_folders)
    if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string::npos) return false;
  if (!automation::validate_record_filter(config.record_filter) ||
      !automation::validate_record_query_limits(config.record_query_limits))
    return false;
  // A missing token is allowed only while AI access is off, so settings can be saved before a
  // token exists; a token that is present must be well formed even then.
  return is_hex_token(config.token) || (config.token.empty() && !config.ai_enabled);
}

}  // namespace

std::expected<AutomationConfig, std::string> load_automation_config(const std::string& data_dir) {
  std::ifstream in(config_path(data_dir), std::ios::binary);
  if (!in) return AutomationConfig{};  // never stored: the defaults
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, malformed or empty text yields a discarded value, which the object
  // test below rejects.
  const Json json = Json::parse(text.str(), nullptr, false);
  constexpr const char* kReadFailed = "TRANSFER_SETTINGS_READ_FAILED";
  if (!json.is_object()) return std::unexpected(kReadFailed);
  AutomationConfig config;
  try {
    // These five keys are required: at() throws on a missing key and get() on a wrong type, and
    // the catch below turns either into a read failure.
    config.version = json.at("version").get<std::uint32_t>();
    config.token = json.at("token").get<std::string>();
    config.port = json.at("port").get<std::uint16_t>();
    config.realtime_text_enabled = json.at("realtimeTextEnabled").get<bool>();
    config.ai_enabled = json.at("aiEnabled").get<bool>();
    // Files written before AI access had grants hold none of these: the defaults stand.
    if (json.contains("permissions")) {
      // This reader reports bad content through its result rather than the catch, so the result
      // needs its own check.
      auto permissions = automation::permissions_from_json(json["permissions"]);
      if (!permissions) return std::unexpected(kReadFailed);
      config.permissions = *permissions;
    }
    if (json.contains("recordFilter")) {
      auto filter = automation::record_filter_from_json(json["recordFilter"]);
      if (!filter) return std::unexpected(kReadFailed);
      config.record_filter = *filter;
    }
    if (json.contains("recordQueryLimits")) {
      auto limits = automation::record_query_limits_from_json(json["recordQueryLimits"]);
      if (!limits) return std::unexpected(kReadFailed);
      config.record_query_limits = *limits;
    }
    if (json.contains("allowedFolders")) config.allowed_folders = json["allowedFolders"].get<std::vector<std::string>>();
    if (json.contains("restrictFileAccess")) config.restrict_file_access = json["restrictFileAccess"].get<bool>();
  } catch (const Json::exception&) {
    return std::unexpected(kReadFailed);
  }
  // Values of the right type can still break the rules, for example AI enabled with an empty
  // token.
  if (!is_valid(config)) return std::unexpected(kReadFailed);
  return config;
}

std::expected<void, std::string> save_automation_config_checked(const AutomationConfig& config,
                                                                const std::string& data_dir) {
  if (!is_valid(config)) return std::unexpected("TRANSFER_SETTINGS_SAVE_FAILED");
  const Json json = {{"version", config.version},
                     {"token", config.token},
                     {"port", config.port},
                     {"realtimeTextEnabled", config.realtime_text_enabled},
                     {"aiEnabled", config.ai_enabled},
                     {"permissions", automation::permissions_to_json(config.permissions)},
                     {"recordFilter", automation::record_filter_to_json(config.record_filter)},
                     {"recordQueryLimits", automation::record_query_limits_to_json(config.record_query_limits)},
                     {"allowedFolders", config.allowed_folders},
                     {"restrictFileAccess", config.restrict_file_access}};
  auto writer = AtomicFileWriter::create(config_path(data_dir), 0600);
  if (!writer) return std::unexpected("TRANSFER_SETTINGS_SAVE_FAILED");
  // Both calls return something truthy on failure, and a failed write skips the commit.
  if (writer->write(json.dump()) || writer->commit()) return std::unexpected("TRANSFER_SETTINGS_SAVE_FAILED");
  return {};
}

// Leaves out the token and port, which grant nothing. A new grant must be copied here to reach
// tool calls.
automation::AiAccess ai_access_of(const AutomationConfig& config) {
  automation::AiAccess access;
  access.ai_enabled = config.ai_enabled;
  access.permissions = config.permissions;
  access.record_filter = config.record_filter;
  access.record_query_limits = config.record_query_limits;
  access.allowed_folders = config.allowed_folders;
  access.restrict_file_access = config.restrict_file_access;
  access.realtime_text_enabled = config.realtime_text_enabled;
  return access;
}

// Writes 32 random bytes as 64 lowercase digits, high half first: byte 167 gives 10 and 7, so
// "a7".
std::expected<std::string, std::string> random_hex_token() {
  std::uint8_t bytes[32];
  if (platform::random_bytes(bytes)) return std::unexpected("TRANSFER_RANDOM_FAILED");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (std::uint8_t b : bytes) {
    token += kDigits[b >> 4];
    token += kDigits[b & 15];
  }
  return token;
}

}  // namespace tessmark::automation::server
