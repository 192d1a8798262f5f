// ZIP layout: local header (patched after the data), raw deflate data, then the central
// directory. Every entry is stored with the format's earliest time and 0644 permissions.
#include "history_export/zip_writer.h"

#include <unistd.h>

#include <cerrno>

namespace tessmark::history_export {

namespace {

// Writes a ZIP file through a file descriptor, with offset_ marking where the next bytes go. An
// entry runs through begin_entry, write calls and finish_entry, or abandon_entry to take it back,
// and one entry is open at a time. Data passes through deflate into a fixed buffer and on to the
// file, so large entries need no more memory. Finished entries collect in entries_, which finish
// turns into the directory, so that call comes last.
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
// Day in bits 0 to 4, month in bits 5 to 8, years since 1980 above them: 0 + 32 + 1 = 33.
constexpr std::uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr int kLevel = 3;

void le16(std::string& s, std::uint16_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char(v >> 8));
}
void le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}
void le64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Writes at a given position and carries on after short or interrupted writes. It leaves offset_
// alone, which lets finish_entry patch earlier bytes.
std::error_code pwrite_all(int fd, const std::string& bytes, std::uint64_t at) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

ZipWriter::~ZipWriter() {
  if (zs_ready_) deflateEnd(&zs_);
}

std::error_code ZipWriter::put(std::string_view bytes) {
  if (auto e = pwrite_all(fd_, std::string(bytes), offset_)) return e;
  offset_ += bytes.size();
  return {};
}

std::error_code ZipWriter::begin_entry(std::string_view name, bool large) {
  current_ = Entry{std::string(name), 0, 0, 0, offset_};
  large_ = large;
  std::string h;
  le32(h, 0x04034b50);
  le16(h, large ? 45 : 20);
  le16(h, kFlagUtf8);
  le16(h, 8);
  le16(h, 0);
  le16(h, kDosDate1980);
  le32(h, 0);  // crc, patched
  // All ones in both size fields sends the reader to the ZIP64 extra field, whose 20 bytes are two
  // 2-byte fields and two 8-byte sizes.
  le32(h, large ? kMax32 : 0);
  le32(h, large ? kMax32 : 0);
  le16(h, static_cast<std::uint16_t>(name.size()));
  le16(h, large ? 20 : 0);
  h += name;
  if (large) {
    le16(h, 1);
    le16(h, 16);
    le64(h, 0);
    le64(h, 0);
  }
  if (auto e = put(h)) return e;
  if (zs_ready_) deflateEnd(&zs_);
  zs_ = z_stream{};
  // The negative window size asks for raw deflate without zlib's header and trailer, as ZIP
  // requires.
  if (deflateInit2(&zs_, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::make_error_code(std::errc::not_enough_memory);
  zs_ready_ = true;
  open_ = true;
  return {};
}

// Runs deflate until it leaves room in the buffer, the sign that it has no more output for now;
// with Z_FINISH it goes on to the stream's end. After output that fills the buffer exactly, one
// more call may return Z_BUF_ERROR, which is not treated as a failure.
std::error_code ZipWriter::pump(int flush) {
  int rc;
  do {
    zs_.next_out = out_buf_.data();
    zs_.avail_out = static_cast<uInt>(out_buf_.size());
    rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) return std::make_error_code(std::errc::io_error);
    const std::size_t produced = out_buf_.size() - zs_.avail_out;
    if (produced) {
      if (auto e = put(std::string_view(reinterpret_cast<const char*>(out_buf_.data()), produced))) return e;
      current_.compressed += produced;
    }
  } while (zs_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  return {};
}

std::error_code ZipWriter::write(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // zlib counts input in a uInt, so larger buffers are split: 3 GiB goes in as three chunks of 1
    // GiB.
    const uInt chunk = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    current_.crc = static_cast<std::uint32_t>(crc32(current_.crc, p, chunk));
    current_.size += chunk;
    zs_.next_in = const_cast<unsigned char*>(p);
    zs_.avail_in = chunk;
    if (auto e = pump(Z_NO_FLUSH)) return e;
    p += chunk;
    size -= chunk;
  }
  return {};
}

std::error_code ZipWriter::finish_entry() {
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  if (auto e = pump(Z_FINISH)) return e;
  deflateEnd(&zs_);
  zs_ready_ = false;
  open_ = false;
  // A header without ZIP64 fields can't hold such sizes. The entry is not recorded, and
  // abandon_entry can still cut it off.
  if (!large_ && (current_.size >= kMax32 || current_.compressed >= kMax32))
    return std::make_error_code(std::errc::file_too_large);
  std::string patch;
  le32(patch, current_.crc);
  le32(patch, large_ ? kMax32 : static_cast<std::uint32_t>(current_.compressed));
  le32(patch, large_ ? kMax32 : static_cast<std::uint32_t>(current_.size));
  // The CRC follows 14 bytes of signature, version, flags, method, time and date: 4 + 5 * 2.
  if (auto e = pwrite_all(fd_, patch, current_.offset + 14)) return e;
  if (large_) {
    std::string sizes;
    le64(sizes, current_.size);
    le64(sizes, current_.compressed);
    // Past the 30-byte fixed header, the name and the extra field's id and length: with a 12-byte
    // name, 46 bytes into the entry.
    if (auto e = pwrite_all(fd_, sizes, current_.offset + 30 + current_.name.size() + 4)) return e;
  }
  entries_.push_back(current_);
  return {};
}

std::error_code ZipWriter::abandon_entry() {
  if (zs_ready_) deflateEnd(&zs_);
  zs_ready_ = false;
  open_ = false;
  if (::ftruncate(fd_, static_cast<off_t>(current_.offset)) != 0) return last_error();
  offset_ = current_.offset;
  return {};
}

std::error_code ZipWriter::add_entry(std::string_view name, std::string_view bytes) {
  if (auto e = begin_entry(name, false)) return e;
  if (auto e = write(bytes.data(), bytes.size())) return e;
  return finish_entry();
}

std::error_code ZipWriter::finish() {
  const std::uint64_t cd_start = offset_;
  std::string cd;
  for (const Entry& e : entries_) {
    // 0xFFFFFFFF itself counts as too big, because in a 32-bit field it means that the ZIP64 field
    // has the value. That field then holds 8, 16 or 24 bytes, sizes before offset.
    const bool big_sizes = e.size >= kMax32 || e.compressed >= kMax32;
    const bool big_offset = e.offset >= kMax32;
    std::string extra;
    if (big_sizes || big_offset) {
      std::string body;
      if (big_sizes) {
        le64(body, e.size);
        le64(body, e.compressed);
      }
      if (big_offset) le64(body, e.offset);
      le16(extra, 1);
      le16(extra, static_cast<std::uint16_t>(body.size()));
      extra += body;
    }
    const std::uint16_t version = extra.empty() ? 20 : 45;
    le32(cd, 0x02014b50);
    le16(cd, static_cast<std::uint16_t>((3 << 8) | version));  // made on Unix, so the mode counts
    le16(cd, version);
    le16(cd, kFlagUtf8);
    le16(cd, 8);
    le16(cd, 0);
    le16(cd, kDosDate1980);
    le32(cd, e.crc);
    le32(cd, big_sizes ? kMax32 : static_cast<std::uint32_t>(e.compressed));
    le32(cd, big_sizes ? kMax32 : static_cast<std::uint32_t>(e.size));
    le16(cd, static_cast<std::uint16_t>(e.name.size()));
    le16(cd, static_cast<std::uint16_t>(extra.size()));
    le16(cd, 0);
    le16(cd, 0);
    le16(cd, 0);
    le32(cd, 0100644u << 16);
    le32(cd, big_offset ? kMax32 : static_cast<std::uint32_t>(e.offset));
    cd += e.name;
    cd += extra;
    // Written out in pieces of about 1 MiB to bound memory; the directory's size is taken from
    // offset_ afterwards, so the pieces all count.
    if (cd.size() >= (1u << 20)) {
      if (auto err = put(cd)) return err;
      cd.clear();
    }
  }
  if (auto err = put(cd)) return err;
  const std::uint64_t cd_size = offset_ - cd_start;
  const bool zip64 = entries_.size() >= 0xFFFF || cd_start >= kMax32 || cd_size >= kMax32;
  std::string tail;
  if (zip64) {
    const std::uint64_t record_at = offset_;
    le32(tail, 0x06064b50);
    // The bytes that follow this field in the record: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    le64(tail, 44);
    le16(tail, (3 << 8) | 45);
    le16(tail, 45);
    le32(tail, 0);
    le32(tail, 0);
    le64(tail, entries_.size());
    le64(tail, entries_.size());
    le64(tail, cd_size);
    le64(tail, cd_start);
    le32(tail, 0x07064b50);
    le32(tail, 0);
    le64(tail, record_at);
    le32(tail, 1);
  }
  le32(tail, 0x06054b50);
  le16(tail, 0);
  le16(tail, 0);
  // From 0xFFFF entries on, this field stays at 0xFFFF and the real count stands in the ZIP64
  // record above.
  const std::uint16_t count = entries_.size() >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(entries_.size());
  le16(tail, count);
  le16(tail, count);
  le32(tail, cd_size >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cd_size));
  le32(tail, cd_start >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cd_start));
  le16(tail, 0);
  return put(tail);
}

}  // namespace tessmark::history_export
