// The model folder and its files: the configuration, the link guard, snapshots, digest
// checks, the installation marker and the ONNX Runtime library beside the executable.
#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/file_facts.h"
#include "platform/folders.h"
#include "platform/processes.h"
#include "privacy_model_assets/built_in.h"
#include "privacy_model_assets/privacy_model_assets.h"
#include "support/hash.h"
#include "support/json.h"

namespace tessmark::privacy_model_assets {
namespace fs = std::filesystem;
namespace {

constexpr const char* kFilesStorage = "storage_unavailable";
// Files are hashed in pieces of up to 1 MiB, with a look at the cancel flag before each.
constexpr std::size_t kHashChunk = 1 << 20;

bool is_hex(std::string_view s, std::size_t n) {
  return s.size() == n && std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

ModelConfig defaults() {
  ModelConfig c;
  c.revision = kBuiltInRevision;
  c.endpoint = kBuiltInEndpoint;
  c.mirror = kBuiltInMirror;
  // The order matters: parse_model_config replaces sizes and digests by position, while the names
  // stay as they are here.
  c.files = {{"model_int8.onnx", 330781, kBuiltInModelSha256},
             {"model_int8.onnx_data", 37124608, kBuiltInDataSha256},
             {"tokenizer.json", 1502881, kBuiltInTokenizerSha256}};
  c.runtime_sha256 = kBuiltInRuntimeSha256;
  return c;
}

// Guards g_verified, which is nullopt until set_verified_files stores a first set.
std::mutex g_verified_mutex;
std::optional<std::vector<FileSnapshot>> g_verified;

}  // namespace

std::atomic<bool> g_preparing{false};
bool privacy_model_preparing() { return g_preparing.load(); }

// The total that progress is measured against. For the built-in files it is 330781 + 37124608 +
// 1502881 = 38958270.
std::uint64_t ModelConfig::total_bytes() const {
  std::uint64_t n = 0;
  for (const auto& f : files) n += f.size;
  return n;
}

// Lays the JSON over the built-in values, so an absent key keeps its default. Bad JSON and wrong
// types throw inside the try and come back as error text.
std::expected<ModelConfig, std::string> parse_model_config(std::string_view text) {
  ModelConfig c = defaults();
  try {
    Json j = Json::parse(text);
    c.revision = j.value("revision", c.revision);
    c.endpoint = j.value("endpoint", c.endpoint);
    c.mirror = j.value("mirror", c.mirror);
    c.runtime_sha256 = j.value("runtime_sha256", c.runtime_sha256);
    if (j.contains("files")) {
      // Entries are matched to the fixed file names by position, so exactly three are required,
      // and a name given inside an entry is ignored.
      if (j.at("files").size() != 3) return std::unexpected("the manifest lists three files");
      for (std::size_t i = 0; i < 3; ++i) {
        const Json& f = j.at("files").at(i);
        c.files[i].size = f.at("size").get<std::uint64_t>();
        c.files[i].sha256 = f.at("sha256").get<std::string>();
      }
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string("invalid privacy model configuration: ") + e.what());
  }
  if (!is_hex(c.revision, 40)) return std::unexpected("the revision must be 40 lower-case hex digits");
  for (const auto& f : c.files)
    if (!f.sha256.empty() && !is_hex(f.sha256, 64)) return std::unexpected("digests must be 64 lower-case hex digits");
  return c;
}

// Works the configuration out anew on each call. An unset variable, an unreadable file and an
// invalid configuration all fall back to the built-in values without a message.
ModelConfig model_config() {
  const char* path = std::getenv(kConfigVariable);
  if (!path || !*path) return defaults();
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  auto c = parse_model_config(buf.str());
  return c ? *c : defaults();
}

// The revision is the last part of the path, so files of different revisions never share a folder.
// An empty or relative data home is an error.
std::expected<fs::path, std::string> privacy_model_folder() {
  const std::string base = platform::system_folders().data_home();
  if (base.empty() || base.front() != '/') return std::unexpected(kFilesStorage);
  return fs::path(base) / "Tessmark" / "morvanta-guard" / model_config().revision;
}

// Refuses a symbolic link at the folder, at any parent, or at a name the installation uses.
// Entries that do not exist pass, so it can run before the folder has been created.
std::expected<void, std::string> privacy_model_installed_files_check(const fs::path& folder) {
  if (!folder.is_absolute()) return std::unexpected(kFilesStorage);
  // Climbs to the root, which is its own parent and so ends the loop: for /a/b it checks /a/b, /a
  // and /.
  for (fs::path p = folder;; p = p.parent_path()) {
    auto facts = platform::path_facts(p.string(), false);
    if (facts && facts->type == platform::FileType::kSymlink) return std::unexpected(kFilesStorage);
    if (p == p.parent_path()) break;
  }
  for (const auto& f : model_config().files)
    for (const std::string& name : {f.name, f.name + ".part"}) {
      auto facts = platform::path_facts((folder / name).string(), false);
      if (facts && facts->type == platform::FileType::kSymlink) return std::unexpected(kFilesStorage);
    }
  for (const char* name : {"installation.json", "installation.tmp"}) {
    auto facts = platform::path_facts((folder / name).string(), false);
    if (facts && facts->type == platform::FileType::kSymlink) return std::unexpected(kFilesStorage);
  }
  return {};
}

// Size, modification time, device and inode together identify one state of a file, so comparing
// two snapshots shows a replacement or an edit without reading the content.
std::expected<FileSnapshot, std::string> file_snapshot(const fs::path& path, bool follow_links) {
  auto facts = platform::path_facts(path.string(), follow_links);
  if (!facts || facts->type != platform::FileType::kRegular) return std::unexpected(kFilesStorage);
  return FileSnapshot{path, facts->size, facts->modified_sec, facts->modified_nsec, facts->device, facts->inode};
}

// Looks at links, types and sizes but not at content. The result follows the manifest's order,
// which lets two snapshots be compared as whole vectors.
std::expected<std::vector<FileSnapshot>, std::string> privacy_model_files_snapshot(const fs::path& folder) {
  if (auto g = privacy_model_installed_files_check(folder); !g) return std::unexpected(g.error());
  std::vector<FileSnapshot> out;
  for (const auto& f : model_config().files) {
    auto s = file_snapshot(folder / f.name);
    if (!s) return std::unexpected(s.error());
    if (s->size != f.size) return std::unexpected("privacy_model_not_ready");
    out.push_back(std::move(*s));
  }
  return out;
}

// Has three outcomes: true for a match; false for a file that is missing, has the wrong size or
// digest, or changed while being read; and a fault for a cancel or storage trouble. The download
// takes false to mean that the file must still be fetched.
std::expected<bool, ModelFault> privacy_model_verify_file(const fs::path& path, std::uint64_t size,
                                                          const std::string& sha256, const CancelFlag& cancel) {
  if (cancel && cancel->load()) return std::unexpected(ModelFault::cancelled());
  auto facts = platform::path_facts(path.string(), false);
  if (!facts) {
    if (facts.error() == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(kFilesStorage);
  }
  if (facts->type != platform::FileType::kRegular) return std::unexpected(kFilesStorage);
  // The cheap test comes first and spares hashing a half-finished .part.
  if (facts->size != size) return false;
  auto before = file_snapshot(path);
  if (!before) return std::unexpected(before.error());
  auto fd = platform::open_for_reading(path.string(), true);
  if (!fd) return std::unexpected(kFilesStorage);
  Sha256 hash;
  std::vector<char> buf(kHashChunk);
  for (;;) {
    if (cancel && cancel->load()) return std::unexpected(ModelFault::cancelled());
    auto n = platform::read_some(fd->get(), buf);
    if (!n) return std::unexpected(kFilesStorage);
    if (*n == 0) break;
    hash.update(std::string_view(buf.data(), *n));
  }
  const auto digest = hash.finish();
  if (to_hex(digest) != sha256) return false;
  auto after = file_snapshot(path);
  if (!after) return std::unexpected(after.error());
  // Without this comparison, the digest could belong to content that was replaced or altered
  // during the reading.
  return *after == *before;
}

// privacy_model_verify_file watches a file only while hashing that one. The snapshots around the
// whole loop also catch a change to the first file while the third is being read, and the set
// returned is the one the digests were checked against.
std::expected<std::vector<FileSnapshot>, ModelFault> privacy_model_verify_installation(const fs::path& folder,
                                                                                       const CancelFlag& cancel) {
  auto first = privacy_model_files_snapshot(folder);
  if (!first) return std::unexpected(first.error());
  for (const auto& f : model_config().files) {
    auto ok = privacy_model_verify_file(folder / f.name, f.size, f.sha256, cancel);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return std::unexpected(ModelFault::verification_failed());
  }
  auto second = privacy_model_files_snapshot(folder);
  if (!second) return std::unexpected(second.error());
  if (*first != *second) return std::unexpected(ModelFault::verification_failed());
  return *first;
}

// A quick test without hashing: the marker must hold exactly the current revision, so even a
// trailing newline fails, and the model files must be there in their right sizes.
bool privacy_model_installation_read(const fs::path& folder) {
  if (!privacy_model_installed_files_check(folder)) return false;
  const fs::path marker = folder / "installation.json";
  auto facts = platform::path_facts(marker.string(), true);
  // The size limit keeps a large file under the marker's name from being read into memory.
  if (!facts || !facts->is_regular() || facts->size >= 1024) return false;
  std::ifstream in(marker, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return false;
  if (content != model_config().revision) return false;
  return privacy_model_files_snapshot(folder).has_value();
}

// Returns the first candidate that is a regular file, so the list order is the order of
// preference. The content is not checked here; that is left to privacy_model_runtime_verify.
std::expected<fs::path, ModelFault> privacy_model_runtime_locate() {
  const std::string exe = platform::system_processes().self_executable();
  if (exe.empty()) return std::unexpected(ModelFault::runtime_missing());
  const fs::path dir = fs::path(exe).parent_path();
  const fs::path resources = platform::program_resource_dir();
  // The build links the library beside the OCR resources, so a link to a regular file counts.
  for (const fs::path& p : {resources / "ocr" / "libonnxruntime.so", dir / "ocr" / "libonnxruntime.so",
                            dir / "resources" / "ocr" / "libonnxruntime.so", dir / "libonnxruntime.so"}) {
    auto facts = platform::path_facts(p.string(), true);
    if (facts && facts->is_regular()) return p;
  }
  return std::unexpected(ModelFault::runtime_missing());
}

// A library that cannot be read and one with the wrong digest give the same fault, runtime_failed.
std::expected<void, ModelFault> privacy_model_runtime_verify(const fs::path& runtime) {
  auto d = sha256_file(runtime.string());
  if (!d || d->sha256_hex != model_config().runtime_sha256) return std::unexpected(ModelFault::runtime_failed());
  return {};
}

// Unlike the library lookup, this does not follow links, so a linked executable is refused. Only a
// missing file gets an error of its own; the other failures share runtime_failed.
std::expected<FileSnapshot, std::string> privacy_worker_executable_snapshot(const fs::path& exe) {
  auto facts = platform::path_facts(exe.string(), false);
  if (!facts) {
    if (facts.error() == std::errc::no_such_file_or_directory) return std::unexpected("privacy_model_runtime_missing");
    return std::unexpected("runtime_failed");
  }
  if (!exe.is_absolute() || facts->type != platform::FileType::kRegular) return std::unexpected("runtime_failed");
  auto s = file_snapshot(exe);
  if (!s) return std::unexpected("runtime_failed");
  return s;
}

// Estimates progress from what lies on disk, without checking content. Each file adds at most its
// manifest size, so the sum cannot exceed total_bytes().
std::uint64_t privacy_model_bytes_present(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& f : model_config().files) {
    std::uint64_t best = 0;
    for (const std::string& name : {f.name, f.name + ".part"}) {
      auto facts = platform::path_facts((folder / name).string(), false);
      // Takes the larger of the two copies and not their sum. With size 1000, a final file of 300
      // and a .part of 700 count as 700, and a .part of 1200 counts as 1000.
      if (facts && facts->is_regular()) best = std::max(best, std::min(facts->size, f.size));
    }
    total += best;
  }
  return total;
}

// Returns a copy made under the lock, so the caller can go on using it while another thread stores
// a new set.
std::optional<std::vector<FileSnapshot>> verified_files() {
  std::lock_guard lock(g_verified_mutex);
  return g_verified;
}
// Replaces the whole set under the lock, so a reader gets either the old set or the new one, not a
// mixture.
void set_verified_files(std::vector<FileSnapshot> snapshots) {
  std::lock_guard lock(g_verified_mutex);
  g_verified = std::move(snapshots);
}

}  // namespace tessmark::privacy_model_assets
