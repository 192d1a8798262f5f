// Image bytes of outgoing changes: the asset file read under the exchange's rules (still the
// imported file, inside the data directory or a plain local path, regular, at most 24 MiB), a
// still WebP turned into PNG (receivers take PNG, JPEG, TIFF and BMP only), then the same check
// a receiver runs.
#include <zlib.h>

#include <algorithm>
#include <array>

#include "image_codec/image_codec.h"
#include "lan_sync/data/export.h"
#include "lan_sync/wire/change_checks.h"
#include "platform/file_facts.h"
#include "storage/assets.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::lan_sync {

using storage::StorageError;

namespace {

// Shared by the three places that can meet the limit: the recorded size, the bytes actually read,
// and a converted PNG with its metadata.
constexpr std::string_view kTooLarge =
    "图片记录传输超过 24 MiB 限制，请在「设备传输」中选择原文件发送；如需传递标注后的效果，请先导出图片再发送";

std::unexpected<StorageError> invalid(std::string_view text) {
  return std::unexpected(StorageError::invalid_data(std::string(text)));
}

// Decides whether a recorded digest can be used as it is. An absent, short or upper-case value
// gives false, and lan_image_digest then hashes the file itself.
bool is_lower_hex_digest(const std::optional<std::string>& s) {
  if (!s || s->size() != 64) return false;
  for (char c : *s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool network_path(std::string_view p) {
  return (p.size() >= 2 && (p.starts_with("//") || p.starts_with("\\\\"))) || p.find("://") != std::string_view::npos;
}

// The file the row names, as a path to open.
storage::StorageResult<std::string> image_file_path(storage::StorageState& store, const AssetFileColumns& row) {
  // A managed path takes precedence; the external path is looked at only when there is none.
  if (row.managed_path) {
    auto managed = storage::normalize_managed_path(*row.managed_path);
    if (!managed) return std::unexpected(managed.error());
    auto data_dir = store.data_dir();
    if (!data_dir) return invalid("局域网同步需要磁盘数据目录");
    // The data directory is resolved too, because the file's path below is fully resolved and the
    // two would not share a prefix if the directory were reached through a link.
    auto base = platform::canonical_path(*data_dir);
    if (!base) return std::unexpected(StorageError::io("解析同步数据目录", *data_dir, base.error()));
    const std::string joined = *base + "/" + *managed;
    // Resolving removes links and ".." steps before the prefix test. The slash added to that
    // prefix matters: with base "/data", the path "/data2/a.png" must not pass.
    auto canonical = platform::canonical_path(joined);
    if (!canonical) return std::unexpected(StorageError::io("解析同步图片", joined, canonical.error()));
    // Bytes, not case-folded: on Linux a case variant is another file.
    if (!canonical->starts_with(*base + "/")) return invalid("同步图片路径超出数据目录");
    return *canonical;
  }
  if (!row.external_path) return invalid("同步图片缺少路径");
  if (network_path(*row.external_path)) return invalid("局域网同步不读取网络图片路径");
  return *row.external_path;
}

// RIFF chunks of a WebP file: fourcc -> payload.
struct WebpChunks {
  bool animated = false;
  std::optional<std::string> icc, exif;
  // Set only after a walk over the chunks that ended normally. The other fields may already be
  // filled when this is false, so it has to be tested first.
  bool well_formed = false;
};

// The caller must make sure that four bytes follow at. Going through unsigned char keeps bytes
// above 0x7F from being sign-extended; 10 27 00 00 in hex gives 10000.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

WebpChunks webp_chunks(std::string_view b) {
  WebpChunks out;
  // Skips "RIFF", the four size bytes and "WEBP", which the caller has already matched.
  std::size_t at = 12;
  bool first = true;
  while (at + 8 <= b.size()) {
    const std::string_view fourcc = b.substr(at, 4);
    // Held in 64 bits so that the sum on the next line cannot wrap for a huge declared size.
    const std::uint64_t size = le32(b, at + 4);
    if (at + 8 + size > b.size()) return out;
    const std::string_view payload = b.substr(at + 8, size);
    if (first && fourcc != "VP8 " && fourcc != "VP8L" && fourcc != "VP8X") return out;
    // Bit 0x02 of the first VP8X byte is the format's animation flag. The ANIM and ANMF chunks are
    // checked as well, so either sign is enough.
    if (fourcc == "VP8X" && !payload.empty() && (static_cast<unsigned char>(payload[0]) & 0x02)) out.animated = true;
    if (fourcc == "ANIM" || fourcc == "ANMF") out.animated = true;
    if (fourcc == "ICCP") out.icc = std::string(payload);
    if (fourcc == "EXIF") out.exif = std::string(payload);
    first = false;
    // RIFF pads odd payloads to an even length. A 5-byte payload at offset 12 puts the next chunk
    // at 12 + 8 + 5 + 1 = 26.
    at += 8 + size + (size & 1);
  }
  // A file without a single chunk is not well formed, while fewer than eight bytes left at the end
  // are ignored.
  out.well_formed = !first;
  return out;
}

void append_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts the data alone, but the checksum runs over type and data, which is why it is
// computed in two calls.
std::string png_chunk(std::string_view type, std::string_view data) {
  std::string out;
  append_be32(out, static_cast<std::uint32_t>(data.size()));
  out.append(type);
  out.append(data);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  append_be32(out, static_cast<std::uint32_t>(crc));
  return out;
}

}  // namespace

// Encodes the pixels as PNG and splices the colour profile and Exif data back in, since the
// encoder receives only pixels.
storage::StorageResult<std::string> encode_sync_png_snapshot(const image_codec::DecodedImage& image,
                                                            const std::optional<std::string>& icc,
                                                            const std::optional<std::string>& exif) {
  if (image.pixels.depth() == CV_32F || image.pixels.depth() == CV_64F) return invalid("无法准备兼容的 PNG 图片传输快照");
  auto png = image_codec::encode_png(image.pixels);
  if (!png) return invalid("无法准备兼容的 PNG 图片传输快照");
  // iCCP and eXIf go right after IHDR (8 signature bytes + 25 bytes of IHDR chunk).
  constexpr std::size_t kAfterIhdr = 33;
  if (png->size() < kAfterIhdr) return invalid("无法准备兼容的 PNG 图片传输快照");
  std::string extra;
  if (icc) {
    // Goes in as the buffer's capacity and comes out as the compressed length, so the string must
    // be cut to it afterwards.
    uLongf bound = compressBound(static_cast<uLong>(icc->size()));
    std::string deflated(bound, '\0');
    if (compress2(reinterpret_cast<Bytef*>(deflated.data()), &bound, reinterpret_cast<const Bytef*>(icc->data()),
                  static_cast<uLong>(icc->size()), Z_BEST_SPEED) != Z_OK)
      return invalid("无法准备兼容的 PNG 图片传输快照");
    deflated.resize(bound);
    // The explicit length keeps both zero bytes: 11 characters of name, its terminator and the
    // compression method make 13. Without it the string would end at the first zero.
    extra += png_chunk("iCCP", std::string("ICC profile\0\0", 13) + deflated);
  }
  if (exif) extra += png_chunk("eXIf", *exif);
  if (png->size() + extra.size() > kSyncImageMaxBytes) return invalid(kTooLarge);
  png->insert(kAfterIhdr, extra);
  return std::move(*png);
}

// Returns the file's bytes after checking presence, size, type and recorded digest. The errors are
// texts meant for the user.
storage::StorageResult<std::string> lan_read_sync_image(storage::StorageState& store, const AssetFileColumns& row) {
  if (!row.is_present) return invalid("同步图片不存在");
  // An early refusal that saves opening the file. The recorded size may be absent or outdated, so
  // the limit is enforced again on the bytes read.
  if (row.byte_size && *row.byte_size > static_cast<std::int64_t>(kSyncImageMaxBytes)) return invalid(kTooLarge);
  auto path = image_file_path(store, row);
  if (!path) return std::unexpected(path.error());
  auto fd = platform::open_for_reading(*path, true);
  if (!fd) {
    if (fd.error() == std::errc::too_many_symbolic_link_levels) return invalid("同步图片不是普通文件");
    return std::unexpected(StorageError::io("读取同步图片", *path, fd.error()));
  }
  // Asks the open descriptor and not the path, so the answer describes the very file that is read
  // below.
  auto facts = platform::open_file_facts(fd->get());
  if (!facts) return std::unexpected(StorageError::io("读取同步图片大小", *path, facts.error()));
  if (!facts->is_regular()) return invalid("同步图片不是普通文件");
  // Read at most one byte past the limit; the buffer follows the file's size, so a small
  // image never costs a 24 MiB allocation.
  constexpr std::size_t kReadLimit = kSyncImageMaxBytes + 1;
  std::string bytes;
  // The spare byte leaves room for the read that reports the end: a 1000-byte file gets 1001 bytes
  // and needs no growth.
  bytes.resize(std::min<std::uint64_t>(facts->size + 1, kReadLimit));
  std::size_t got = 0;
  while (got < kReadLimit) {
    // Reached when the file is longer than its reported size. A full buffer must grow before the
    // next read, because a read into an empty span could be mistaken for the end.
    if (got == bytes.size()) bytes.resize(std::min<std::size_t>(bytes.size() * 2, kReadLimit));
    auto n = platform::read_some(fd->get(), std::span<char>(bytes.data() + got, bytes.size() - got));
    if (!n) return std::unexpected(StorageError::io("读取同步图片", *path, n.error()));
    if (*n == 0) break;
    got += *n;
  }
  if (got > kSyncImageMaxBytes) return invalid(kTooLarge);
  bytes.resize(got);
  // A recorded digest must match byte for byte: an upper-case record never does.
  if (row.sha256 && sha256_hex(bytes) != *row.sha256) return invalid("同步原图已被外部修改，请重新导入图片");
  return bytes;
}

// Uses the recorded digest without opening the file when it has the right form. Either way the
// value belongs to the stored file, before any conversion.
storage::StorageResult<std::string> lan_image_digest(storage::StorageState& store, const AssetFileColumns& row) {
  if (is_lower_hex_digest(row.sha256)) return *row.sha256;
  auto bytes = lan_read_sync_image(store, row);
  if (!bytes) return std::unexpected(bytes.error());
  return sha256_hex(*bytes);
}

// Turns an asset row into the image that is sent. For WebP the chunk walk, header size and decoded
// size are checked before the costly decode.
storage::StorageResult<SyncImage> lan_export_image_payload(storage::StorageState& store, const AssetFileColumns& row) {
  auto bytes = lan_read_sync_image(store, row);
  if (!bytes) return std::unexpected(bytes.error());
  // A view into bytes, as is the span made from it. Both become invalid when the PNG replaces the
  // content, so neither may be used after that.
  const std::string_view b = *bytes;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") {
    const WebpChunks chunks = webp_chunks(b);
    if (!chunks.well_formed) return invalid("同步图片格式无法识别");
    if (chunks.animated) return invalid("动画 WebP 请在「设备传输」中选择原文件发送");
    const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
    auto size = image_codec::image_header_size(span);
    if (!size) return invalid("同步图片头无效或尺寸过大");
    if (size->width < 1 || size->height < 1 || size->width > kSyncImageMaxSide || size->height > kSyncImageMaxSide ||
        size->width * size->height > kSyncImageMaxPixels)
      return invalid("同步图片解码尺寸超过支持范围");
    // Counts four bytes per pixel: 1000 by 1000 pixels are taken as 4,000,000 bytes.
    if (size->width * size->height * 4 > kSyncImageMaxDecodedBytes) return invalid("同步图片超过解码限制");
    auto decoded = image_codec::decode_image(span);
    if (!decoded) return invalid("同步图片无法完整解码");
    auto png = encode_sync_png_snapshot(*decoded, chunks.icc, chunks.exif);
    if (!png) return std::unexpected(png.error());
    *bytes = std::move(*png);
  }
  if (auto checked = inspect_sync_image(*bytes); !checked) return std::unexpected(checked.error());
  // Hashes the bytes that are sent. For a converted WebP this differs from lan_image_digest, which
  // describes the original file.
  return SyncImage{sha256_hex(*bytes), base64_encode(*bytes)};
}

}  // namespace tessmark::lan_sync
