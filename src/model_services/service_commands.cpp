// The model-service commands: start, stop, configure llama.cpp, and report a
// started server that has exited.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "commands/commands.h"
#include "model_services/child_process.h"
#include "model_services/model_services.h"
#include "support/atomic_file.h"
#include "support/path_argument.h"
#include "support/text.h"
#include "support/unique_fd.h"

namespace tessmark::model_services {

using commands::CommandResult;
using commands::error_text;
using commands::Invocation;

namespace {

// Launches, stops, configures and diagnoses local model servers. Both start commands turn the host
// into an endpoint, probe its port, open a log, spawn the server detached and register its pid in
// the shared process table under the endpoint's table key. The failure report looks up that same
// key, so it has to be asked with a host that resolves to the same endpoint. The llama.cpp start
// reads the JSON file that configure_llama_service writes and validates it again, because the
// executable or preset may have changed since. manage_model_services supplies the settings and
// table that the commands fetch as state.
constexpr const char* kLlamaConfigFile = "llama-service.json";
constexpr const char* kOllamaLog = "ollama-service.log";
constexpr const char* kLlamaLog = "llama-service.log";
constexpr const char* kLlamaCache = "llama-server-cache";

std::string os_error(int err) { return std::generic_category().message(err); }

// The data directory, created with its parents.
std::expected<std::string, std::string> ensure_config_dir(const Invocation& inv) {
  std::string dir = inv.app().data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  return dir;
}

// Follows symbolic links, so a link to a regular file passes. A directory, a device, a missing
// path or one that path_argument_refusal rejects gives false.
bool is_regular_file(const std::string& path) {
  if (path_argument_refusal(path)) return false;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An append-mode log file descriptor, closed on exec (the child gets dup2 copies).
std::expected<int, std::string> open_log(const std::string& path) {
  // Mode 0600 matters only when the file is created here. The caller owns the returned descriptor;
  // both start commands hand it to a UniqueFd.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  return fd;
}

std::string file_name_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string line_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<LlamaServiceConfig, std::string> parse_llama_config(const std::string& text) {
  JsonParseError perr;
  auto json = json_parse(text, &perr);
  if (!json) {
    std::string message = perr.message;
    // Drops the parser's bracketed prefix up to the first "] "; a message without one stays whole.
    if (auto p = message.find("] "); p != std::string::npos) message = message.substr(p + 2);
    return std::unexpected(message + line_column(text, perr.byte_offset));
  }
  const std::string at_end = line_column(text, text.size());
  // The text has already parsed once, so a refusal by the strict parser is reported as a duplicate
  // field. This and the later errors have no byte offset of their own and use the end of the text
  // as their position.
  if (!parse_json_strict(text)) return std::unexpected("duplicate field" + at_end);
  if (!json->is_object()) return std::unexpected("invalid type: expected struct LlamaServiceConfig" + at_end);
  LlamaServiceConfig config;
  // When both fields are missing, the error names "executable", as it is checked first. Other keys
  // in the object are ignored.
  for (const char* key : {"executable", "preset"}) {
    auto it = json->find(key);
    if (it == json->end()) return std::unexpected(std::string("missing field `") + key + "`" + at_end);
    if (!it->is_string()) return std::unexpected(std::string("invalid type: expected a string for `") + key + "`" + at_end);
    (std::string_view(key) == "executable" ? config.executable : config.preset) = it->get<std::string>();
  }
  return config;
}

// Tries the candidate programs in order and returns after the first that spawns. A failed spawn
// moves on to the next candidate, while a failure of the data directory or log ends the command at
// once.
CommandResult start_ollama_service(Invocation& inv) {
  TRY_ARG(host, inv.arg<std::string>("host"));
  TRY_ARG(settings, inv.state<ModelServiceSettings>("settings"));
  TRY_ARG(table, inv.state<ModelServiceProcessTable>("table"));
  auto endpoint = model_service_engine_from("ollama", host);
  if (!endpoint) return error_text(endpoint.error());
  const std::string ollama_host = endpoint->host.find(':') != std::string::npos
                                      ? "[" + endpoint->host + "]:" + std::to_string(endpoint->port)
                                      : endpoint->host + ":" + std::to_string(endpoint->port);
  if (auto free = ensure_model_service_port_free(*endpoint, settings->port_probe); !free) return error_text(free.error());
  std::vector<std::string> candidates;
  // The copy in the user's home directory takes precedence over the bare name. With HOME unset or
  // empty, only the bare name is tried.
  if (const char* home = std::getenv("HOME"); home && *home) candidates.push_back(std::string(home) + "/.local/bin/ollama");
  candidates.push_back("ollama");
  std::vector<std::string> notes;
  for (const auto& candidate : candidates) {
    // Only a candidate with a slash is a path that can be checked here; the bare name is left to
    // spawn_detached to resolve.
    if (candidate.find('/') != std::string::npos && !is_regular_file(candidate)) continue;
    auto dir = ensure_config_dir(inv);
    if (!dir) return error_text(dir.error());
    auto log = open_log(*dir + "/" + kOllamaLog);
    if (!log) return error_text(log.error());
    // Closes this process's copy at the end of each pass, also on continue, so a second candidate
    // does not leak the first descriptor.
    UniqueFd closer(*log);
    auto pid = spawn_detached({.program = candidate,
                               .args = {"serve"},
                               .extra_env = {{"OLLAMA_HOST", ollama_host}},
                               .working_dir = {},
                               .output_fd = *log});
    if (!pid) {
      // A program that is not found leaves no note. If that happens to every candidate, the notes
      // stay empty and the answer is OLLAMA_NOT_INSTALLED; another kind of failure is collected
      // and reported with its reason.
      if (pid.error() == std::errc::no_such_file_or_directory) continue;
      notes.push_back("Failed to start the Ollama CLI service from '" + candidate + "': " + pid.error().message());
      continue;
    }
    return Json(static_cast<std::uint32_t>(table->register_process(endpoint->table_key(), *pid)));
  }
  if (!notes.empty()) {
    std::string joined;
    for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
    return error_text("Unable to start Ollama: " + joined);
  }
  return error_text("OLLAMA_NOT_INSTALLED");
}

// Checks the port and the whole configuration before it creates the cache and log, so a refused
// start spawns nothing and does not touch the log.
CommandResult start_llama_cpp_service(Invocation& inv) {
  TRY_ARG(host, inv.arg<std::string>("host"));
  TRY_ARG(settings, inv.state<ModelServiceSettings>("settings"));
  TRY_ARG(table, inv.state<ModelServiceProcessTable>("table"));
  auto endpoint = model_service_engine_from("llama_cpp", host);
  if (!endpoint) return error_text(endpoint.error());
  if (auto free = ensure_model_service_port_free(*endpoint, settings->port_probe); !free) return error_text(free.error());
  auto dir = ensure_config_dir(inv);
  if (!dir) return error_text(dir.error());
  const std::string config_path = *dir + "/" + kLlamaConfigFile;
  // Without a saved configuration there is nothing to launch, so the caller gets a code of its own
  // instead of a read error.
  if (!is_regular_file(config_path)) return error_text("LLAMA_LAUNCH_CONFIG_REQUIRED");
  std::string text;
  if (auto ec = read_file(config_path, text)) return error_text(ec.message());
  auto config = parse_llama_config(text);
  if (!config) return error_text(config.error());
  if (auto ok = validate_llama_service_config(*config); !ok) return error_text(ok.error());
  // Creates the data directory again if it went away during validation, since the cache and the
  // log are placed in it next.
  dir = ensure_config_dir(inv);
  if (!dir) return error_text(dir.error());
  const std::string cache = *dir + "/" + kLlamaCache;
  std::error_code ec;
  std::filesystem::create_directories(cache, ec);
  if (ec) return error_text(ec.message());
  auto log = open_log(*dir + "/" + kLlamaLog);
  if (!log) return error_text(log.error());
  UniqueFd closer(*log);
  std::vector<std::string> args;
  std::string stem = file_name_of(config->executable);
  // Cuts the last extension, so "llama.exe" becomes "llama" and "llama-server" stays as it is. The
  // dot > 0 test keeps a name that merely begins with a dot.
  if (auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
  // The "llama" program needs the subcommand. Stopping depends on it too: stop_model_service
  // refuses a "llama" process whose command line lacks the word "serve".
  if (ascii_lower(stem) == "llama") args.push_back("serve");
  // The host is passed as a bare literal even for IPv6, because the port travels as an argument of
  // its own.
  args.insert(args.end(), {"--models-preset", config->preset, "--models-max", "1", "--no-models-autoload",
                           "--sleep-idle-seconds", "-1", "--host", endpoint->host, "--port",
                           std::to_string(endpoint->port), "--cors-origins", "localhost"});
  // The server runs in the preset's folder, so relative paths it opens resolve from there:
  // "/srv/m/models.ini" gives "/srv/m".
  const std::string preset_dir = std::filesystem::path(config->preset).parent_path().string();
  auto pid = spawn_detached(
      {.program = config->executable, .args = args, .extra_env = {{"LLAMA_CACHE", cache}}, .working_dir = preset_dir, .output_fd = *log});
  if (!pid) return error_text(pid.error().message());
  return Json(static_cast<std::uint32_t>(table->register_process(endpoint->table_key(), *pid)));
}

// Writes the file only after every check has passed, so a refused configuration leaves the
// previous one in place.
CommandResult configure_llama_service(Invocation& inv) {
  TRY_ARG(executable, inv.arg<std::string>("executable"));
  TRY_ARG(preset, inv.arg<std::string>("preset"));
  LlamaServiceConfig config{executable, preset};
  if (auto ok = validate_llama_service_config(config); !ok) return error_text(ok.error());
  auto dir = ensure_config_dir(inv);
  if (!dir) return error_text(dir.error());
  // JSON strings have to be valid UTF-8. Validation looks only at the encoding of the executable's
  // file name, so bad bytes in a folder name, or in the preset path, are caught here.
  if (!is_valid_utf8(executable) || !is_valid_utf8(preset)) return error_text("path contains invalid UTF-8 characters");
  Json body = Json::object();
  body["executable"] = executable;
  body["preset"] = preset;
  if (auto ec = atomic_replace_file(*dir + "/" + kLlamaConfigFile, json_pretty(body))) return error_text(ec.message());
  return Json();
}

// Has three outcomes: an error when the lookup fails, null when the table reports no exit for the
// endpoint, and otherwise an object with the detail and the log path.
CommandResult get_model_service_start_failure(Invocation& inv) {
  TRY_ARG(engine, inv.arg<std::string>("engine"));
  TRY_ARG(host, inv.arg<std::string>("host"));
  TRY_ARG(table, inv.state<ModelServiceProcessTable>("table"));
  auto endpoint = model_service_engine_from(engine, host);
  if (!endpoint) return error_text(endpoint.error());
  auto exit = table->exit_of(endpoint->table_key());
  if (!exit) return error_text(exit.error());
  if (!*exit) return Json();
  auto dir = ensure_config_dir(inv);
  if (!dir) return error_text(dir.error());
  Json out = Json::object();
  out["detail"] = (*exit)->detail;
  // The path becomes a JSON string, so invalid bytes are replaced; the result is meant for display
  // and may then differ from the name on disk.
  out["log_path"] = utf8_lossy(*dir + "/" + (engine == "ollama" ? kOllamaLog : kLlamaLog));
  return out;
}

// Does not consult the process table: the server is found by its listening port, so one started
// outside this program can be stopped as well. With the default timings, one stubborn process
// takes up to 5000 + 5000 + 350 ms.
CommandResult stop_model_service_command(Invocation& inv) {
  TRY_ARG(engine, inv.arg<std::string>("engine"));
  TRY_ARG(host, inv.arg<std::string>("host"));
  TRY_ARG(settings, inv.state<ModelServiceSettings>("settings"));
  auto endpoint = model_service_engine_from(engine, host);
  if (!endpoint) return error_text(endpoint.error());
  auto stopped = stop_model_service(*endpoint, settings->stop);
  if (!stopped) return error_text(stopped.error());
  return Json();
}

}  // namespace

// Reads the preset line by line and ignores section headings, so one matching entry anywhere is
// enough.
bool llama_preset_autoloads(std::string_view text) {
  std::size_t start = 0;
  // The comparison includes the end of the text: after "a=1\n" start is 4, equal to the size, and
  // one last empty line is examined before the loop breaks.
  while (start <= text.size()) {
    auto lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Splits at the first "=". " Load-On-Startup = YES " matches after trimming and lowering,
    // while "; load-on-startup=1" does not, because the comment mark stays in the key.
    if (auto eq = line.find('='); eq != std::string_view::npos) {
      std::string key = trim_unicode_white_space(line.substr(0, eq));
      std::string value = ascii_lower(trim_unicode_white_space(line.substr(eq + 1)));
      if (ascii_lower(key) == "load-on-startup" &&
          (value == "1" || value == "on" || value == "yes" || value == "true")) {
        return true;
      }
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return false;
}

// Used both when a configuration is saved and before each launch. The checks run from cheap to
// costly, and the preset is read only once both paths have been accepted.
std::expected<void, std::string> validate_llama_service_config(const LlamaServiceConfig& config) {
  if (!is_regular_file(config.executable)) return std::unexpected("LLAMA_EXECUTABLE_MISSING");
  std::string name = file_name_of(config.executable);
  // A name that is not valid UTF-8 is emptied, so it cannot equal a known name and is refused
  // below.
  if (!is_valid_utf8(name)) name.clear();
  name = ascii_lower(name);
  const bool known = name == "llama" || name == "llama.exe" || name == "llama-server" || name == "llama-server.exe";
  if (!known || !config.executable.starts_with("/")) {
    return std::unexpected("Select an installed llama.exe or llama-server executable");
  }
  // The suffix test is case-sensitive, so "models.INI" is refused, as is a file named just ".ini".
  if (!config.preset.starts_with("/") || !is_regular_file(config.preset) || !config.preset.ends_with(".ini") ||
      file_name_of(config.preset) == ".ini") {
    return std::unexpected("LLAMA_PRESET_MISSING");
  }
  std::string text;
  if (auto ec = read_file(config.preset, text)) return std::unexpected(ec.message());
  if (!is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  if (llama_preset_autoloads(text)) return std::unexpected("LLAMA_PRESET_AUTOLOAD");
  return {};
}

// Has to run before a command is invoked. One shared table lets the failure report see the
// processes that the start commands registered.
void manage_model_services(app::AppContext& context) {
  context.manage(std::make_shared<ModelServiceSettings>());
  context.manage(std::make_shared<ModelServiceProcessTable>());
}

// Returns the first failure and leaves the commands registered before it in place.
Result<void> register_model_service_commands(commands::Dispatcher& dispatcher) {
  using commands::register_command;
  if (auto r = register_command(dispatcher, "start_ollama_service", start_ollama_service); !r) return r;
  if (auto r = register_command(dispatcher, "start_llama_cpp_service", start_llama_cpp_service); !r) return r;
  if (auto r = register_command(dispatcher, "stop_model_service", stop_model_service_command); !r) return r;
  if (auto r = register_command(dispatcher, "configure_llama_service", configure_llama_service); !r) return r;
  return register_command(dispatcher, "get_model_service_start_failure", get_model_service_start_failure);
}

}  // namespace tessmark::model_services
