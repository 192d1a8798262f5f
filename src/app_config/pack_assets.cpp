// Build-time tool: packs a front-end distribution folder into the asset pack
// that the executable embeds, compressing every file with brotli.
#include <brotli/encode.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {
// Packs a folder into one file: it collects the regular files under their site paths, writes a
// header with their count, then one compressed entry after another. Output goes to a temporary
// file that is renamed over the target only at the end. Numbers are written in the machine's own
// byte order, so the layout must stay in step with the code that reads the pack.
void put_u32(std::ostream& out, std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tessmark_pack_assets DIST_DIR OUT_FILE\n";
    return 2;
  }
  const fs::path root(argv[1]);
  std::map<std::string, fs::path> files;  // sorted: the pack is reproducible
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The key is the exact path that load_asset looks up: assets/a.js below the root becomes
    // "/assets/a.js", with forward slashes on any platform.
    if (entry.is_regular_file()) files.emplace("/" + fs::relative(entry.path(), root).generic_string(), entry.path());
  }
  if (!files.contains("/index.html")) {
    std::cerr << "pack_assets: " << root << " has no index.html\n";
    return 1;
  }
  // A run that fails part-way leaves an earlier OUT_FILE as it was.
  const std::string tmp = std::string(argv[2]) + ".tmp";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  out.write("TMA1", 4);
  put_u32(out, static_cast<std::uint32_t>(files.size()));
  for (const auto& [path, file] : files) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    const std::string raw = data.str();
    std::string packed(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
    // Holds the buffer's capacity going in and the compressed length coming out; only that many
    // bytes of `packed` are written below.
    std::size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                               reinterpret_cast<const std::uint8_t*>(raw.data()), &packed_size,
                               reinterpret_cast<std::uint8_t*>(packed.data()))) {
      std::cerr << "pack_assets: cannot compress " << path << "\n";
      return 1;
    }
    // For "/index.html" the entry takes 4 + 11 + 4 + 4 = 23 bytes before the compressed data.
    put_u32(out, static_cast<std::uint32_t>(path.size()));
    out.write(path.data(), static_cast<std::streamsize>(path.size()));
    put_u32(out, static_cast<std::uint32_t>(raw.size()));
    put_u32(out, static_cast<std::uint32_t>(packed_size));
    out.write(packed.data(), static_cast<std::streamsize>(packed_size));
  }
  out.close();
  // Stream errors stick, so this one test after close covers a failed open, any failed write and
  // the final flush.
  if (!out) return 1;
  fs::rename(tmp, argv[2]);
  return 0;
}
