// Reads the embedded asset pack. Pack layout (little-endian): "TMA1", u32 count,
// then per entry u32 path length, path, u32 size, u32 compressed size, bytes.
#include "app_config/app_config.h"

#include <brotli/decode.h>

#include <cstdint>
#include <cstring>
#include <unordered_map>

// Serves front-end files out of a pack linked into the executable between two symbols. The first
// lookup walks the pack once and builds an index whose keys and data pointers refer straight into
// the embedded bytes, so nothing is copied at that stage. load_asset then finds a path in the
// index, decompresses that one entry into a fresh string and adds the MIME type; results are not
// cached, so each call decompresses again.
extern "C" const unsigned char tessmark_assets_begin[];
extern "C" const unsigned char tessmark_assets_end[];

namespace tessmark::app_config {
namespace {

struct Entry {
  const unsigned char* data;
  std::uint32_t size;
  std::uint32_t compressed_size;
};

// Copies the bytes instead of casting the pointer, since paths of varying length leave the numbers
// unaligned. Moves `p` past the number; the caller must know that four bytes remain.
std::uint32_t read_u32(const unsigned char*& p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  p += 4;
  return v;
}

const std::unordered_map<std::string_view, Entry>& table() {
  static const auto map = [] {
    std::unordered_map<std::string_view, Entry> m;
    const unsigned char* p = tessmark_assets_begin;
    const unsigned char* end = tessmark_assets_end;
    // The eight bytes are the magic and the count. A pack that is shorter or starts differently
    // gives an empty index, so every lookup answers nullopt.
    if (end - p < 8 || std::memcmp(p, "TMA1", 4) != 0) return m;
    p += 4;
    const std::uint32_t count = read_u32(p);
    for (std::uint32_t i = 0; i < count && end - p >= 4; ++i) {
      const std::uint32_t path_len = read_u32(p);
      if (static_cast<std::size_t>(end - p) < path_len + 8u) break;
      std::string_view path(reinterpret_cast<const char*>(p), path_len);
      p += path_len;
      const std::uint32_t size = read_u32(p);
      const std::uint32_t compressed = read_u32(p);
      if (static_cast<std::size_t>(end - p) < compressed) break;
      // emplace keeps the first entry if a path occurs twice. The key is a view into the pack,
      // which lives as long as the program.
      m.emplace(path, Entry{p, size, compressed});
      p += compressed;
    }
    return m;
  }();
  return map;
}

}  // namespace

std::string mime_type_for(std::string_view path) {
  struct Row {
    std::string_view ext, mime;
  };
  static constexpr Row kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
      {".webp", "image/webp"},                {".ico", "image/x-icon"},
      {".wav", "audio/wav"},                  {".woff2", "font/woff2"},
      {".woff", "font/woff"},                 {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},  {".wasm", "application/wasm"},
  };
  // Each extension includes its dot, so the row order does not matter: "a.mjs" does not end in
  // ".js", nor "a.woff2" in ".woff". Matching is case-sensitive, and an unknown ending falls
  // through to the generic binary type.
  for (const Row& row : kTypes) {
    if (path.ends_with(row.ext)) return std::string(row.mime);
  }
  return "application/octet-stream";
}

std::optional<Asset> load_asset(std::string_view path) {
  const auto& m = table();
  auto it = m.find(path);
  if (it == m.end()) return std::nullopt;
  Asset asset;
  asset.bytes.resize(it->second.size);
  // Goes in as the room available and comes back as the bytes written. An entry that unpacks to
  // fewer bytes than its recorded size is refused like a decoding error.
  std::size_t out_size = asset.bytes.size();
  if (BrotliDecoderDecompress(it->second.compressed_size, it->second.data, &out_size,
                              reinterpret_cast<std::uint8_t*>(asset.bytes.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != asset.bytes.size()) {
    return std::nullopt;
  }
  asset.mime_type = mime_type_for(path);
  return asset;
}

std::vector<std::string> asset_paths() {
  std::vector<std::string> out;
  for (const auto& [path, entry] : table()) out.emplace_back(path);
  return out;
}

}  // namespace tessmark::app_config
