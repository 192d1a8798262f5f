// Identities of programs: from an executable's path, from a path the user chose, from
// a running process. Linux paths are case-sensitive and need no prefix rewriting, so
// the path is kept and hashed as it stands.
#include "platform/file_facts.h"
#include "source_apps/source_apps.h"
#include "support/hash.h"
#include "support/path_argument.h"

namespace tessmark::source_apps {

namespace {

constexpr std::string_view kEvidenceTexts[] = {"clipboard_owner",   "application_declared",  "application_history",
                                               "screenshot_region", "screenshot_foreground", "foreground"};

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name without its last extension; ".." and names whose only dot leads stay whole.
std::string file_stem(std::string_view path) {
  const std::string_view name = last_component(path);
  if (name == "..") return std::string(name);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

}  // namespace

std::string_view source_app_evidence_text(SourceAppEvidence evidence) {
  return kEvidenceTexts[static_cast<int>(evidence)];
}

SourceAppEvidence source_app_evidence_parse(std::string_view text) {
  for (int i = 0; i < 5; ++i)
    if (text == kEvidenceTexts[i]) return static_cast<SourceAppEvidence>(i);
  return SourceAppEvidence::kForeground;
}

SourceAppIdentity source_app_identity_from_path(std::string_view path) {
  SourceAppIdentity out;
  out.path = std::string(path);
  out.platform = std::string(kPlatform);
  out.id = std::string(kPlatform) + ":" + sha256_hex(path);
  out.name = file_stem(path);
  return out;
}

std::expected<SourceAppIdentity, std::string> source_app_from_exe_path(const std::string& path) {
  const auto refuse = [] { return std::unexpected(std::string(kInvalidPath)); };
  if (path.empty() || path_argument_refusal(path)) return refuse();
  auto canonical = platform::canonical_path(path);
  if (!canonical) return refuse();
  auto facts = platform::path_facts(*canonical, /*follow_links=*/false);
  if (!facts || !facts->is_regular()) return refuse();
  if (last_component(*canonical) == "..") return refuse();
  // A program is a file someone may run; the Windows rule asked for an ".exe" name instead.
  if ((facts->permissions & 0111) == 0) return refuse();
  return source_app_identity_from_path(*canonical);
}

std::optional<SourceAppIdentity> source_app_identity_for_process(const std::string& exe_path,
                                                                 const std::string& command_line) {
  if (!exe_path.empty()) return source_app_identity_from_path(exe_path);
  // A process of another user hides its executable but not its command line.
  const std::string program = command_line.substr(0, command_line.find(' '));
  if (!program.starts_with('/')) return std::nullopt;
  auto identity = source_app_from_exe_path(program);
  if (!identity) return std::nullopt;
  return *identity;
}

Json identity_to_json(const SourceAppIdentity& identity) {
  Json out = Json::object();
  out["id"] = identity.id;
  out["name"] = identity.name;
  out["path"] = identity.path;
  out["platform"] = identity.platform;
  return out;
}

SourceAppInfo with_evidence(const SourceAppIdentity& identity, SourceAppEvidence evidence) {
  return SourceAppInfo{identity.id, identity.name, identity.path, identity.platform, evidence};
}

}  // namespace tessmark::source_apps
