// Image test of local files and their staging in the send spool.
#include "lan_sync/files/file_staging.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "image_codec/image_codec.h"
#include "lan_sync/data/export.h"
#include "lan_sync/files/temp_root.h"
#include "lan_sync/wire/change_checks.h"
#include "platform/file_facts.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::lan_sync {

namespace {

// Judges a local file as an image by its leading bytes, turning to the name's extension when no
// format is recognised there, and copies files into the spool under the SHA-256 of their content.
// Staging reserves the file's size under the spool's lock, copies without the lock while
// BackgroundHasher digests the same blocks on a second thread, then takes the lock again to file
// the result. Once the size is reserved, each failure leaves through the copy lambda, so the code
// after it undoes the reservation and the prepared file in one place.
constexpr std::array<std::string_view, 23> kImageExtensions = {
    "avif", "jpg", "jpeg", "jfif", "png", "apng", "gif", "webp", "tif", "tiff", "tga", "dds",
    "bmp",  "ico", "hdr",  "exr",  "pbm", "pam",  "ppm", "pgm",  "pnm", "ff",   "qoi"};
constexpr std::array<std::string_view, 5> kUnsupportedExtensions = {"heic", "heif", "svg", "jxl", "psd"};
// An image file above this is not decoded whole (no image within the decode limits is that large).
constexpr std::uint64_t kDecodeFileMaxBytes = 1'073'741'824;

std::string extension_of(std::string_view name) {
  // "a.b.PNG" gives "png". A name with no dot, or with its only dot in front as in ".png", gives
  // an empty string, which neither list holds.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

bool listed(std::span<const std::string_view> list, const std::string& ext) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

LanResult<std::string> read_file(const std::string& path, std::uint64_t limit) {
  auto fd = platform::open_for_reading(path, false);
  if (!fd) return lan_fail(LanFailure::kFileUnavailable);
  std::string out;
  std::array<char, 65536> buf{};
  for (;;) {
    auto n = platform::read_some(fd->get(), buf);
    if (!n) return lan_fail(LanFailure::kTransferImageInvalid);
    if (*n == 0) return out;
    out.append(buf.data(), *n);
    // Tested after the append, so the string can pass the limit by up to one 64 KiB buffer before
    // the read fails; a file of exactly `limit` bytes is accepted.
    if (out.size() > limit) return lan_fail(LanFailure::kTransferImageInvalid);
  }
}

// An animation control chunk anywhere before the image data.
bool png_animated(std::string_view b) {
  // Chunks begin after the 8-byte PNG signature, each with a big-endian length and a 4-byte type.
  std::size_t at = 8;
  while (at + 8 <= b.size()) {
    const std::uint32_t size = static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
    const std::string_view type = b.substr(at + 4, 4);
    if (type == "acTL") return true;
    if (type == "IDAT") return false;
    // Length, type and checksum take 12 bytes beside the data: an IHDR of 13 bytes at 8 puts the
    // next chunk at 33. A length that runs past the end just ends the loop.
    at += 12 + static_cast<std::size_t>(size);
  }
  return false;
}

bool webp_animated(std::string_view b) {
  // Skips the RIFF header: "RIFF", a 4-byte size and "WEBP". Sizes here are little-endian, unlike
  // PNG's.
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::string_view fourcc = b.substr(at, 4);
    const std::uint32_t size = static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 4])) |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 5])) << 8 |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 6])) << 16 |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 7])) << 24;
    // Bit 0x02 of the first VP8X flag byte is the animation flag; the extra bound check is needed
    // because the loop only promises the 8 header bytes.
    if (fourcc == "VP8X" && at + 8 < b.size() && (static_cast<unsigned char>(b[at + 8]) & 0x02)) return true;
    if (fourcc == "ANIM" || fourcc == "ANMF") return true;
    // RIFF pads odd chunks to an even length: a size of 5 advances by 8 + 5 + 1 = 14.
    at += 8 + static_cast<std::size_t>(size) + (size & 1);
  }
  return false;
}

std::string prepare_token() {
  static std::atomic<std::uint64_t> counter{0};
  std::array<std::uint8_t, 8> random{};
  (void)platform::random_bytes(random);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  // The counter alone keeps two copies of this process from sharing a name, even when they start
  // in the same nanosecond.
  return to_hex(random) + "-" + std::to_string(ns) + "-" + std::to_string(counter.fetch_add(1));
}

// Hashes blocks on a thread of its own while the caller reads and writes the next ones (the
// digest was half of a staging's time); blocks are hashed in the order they were given.
class BackgroundHasher {
 public:
  BackgroundHasher() {
    // Each buffer keeps its full size for good; how much of it is filled goes through give, into
    // lengths_.
    for (std::string& b : buffers_) b.resize(kSendSpoolBlockBytes);
    thread_ = std::thread([this] { run(); });
  }
  // Also runs when a copy fails midway: blocks already queued are still hashed before the join
  // returns. After finish the thread is already joined and this does nothing more.
  ~BackgroundHasher() { stop(); }
  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;

  // The buffer to fill next; waits while every buffer is still queued for hashing.
  std::string& next_free() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return given_ - hashed_ < kBuffers; });
    // With 5 blocks given and 3 hashed, slots 0 and 1 are queued and slot 2 (5 % 3) is returned.
    // The caller fills it without the lock, since the thread reads a slot only once give has
    // counted it.
    return buffers_[given_ % kBuffers];
  }
  // The buffer from next_free, its first `length` bytes filled.
  void give(std::size_t length) {
    std::lock_guard lock(mutex_);
    lengths_[given_ % kBuffers] = length;
    ++given_;
    changed_.notify_all();
  }
  // To be called once, after the last give. The thread is joined before the digest is taken, so
  // hash_ is never used from two threads at once.
  Sha256Digest finish() {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return hashed_ == given_; });
    }
    stop();
    return hash_.finish();
  }

 private:
  static constexpr std::size_t kBuffers = 3;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || hashed_ < given_; });
      if (hashed_ == given_) return;  // stopping with nothing left
      const std::size_t at = hashed_ % kBuffers;
      // Hashing runs unlocked so that the caller can queue further blocks meanwhile. hashed_ moves
      // only afterwards, which keeps next_free from handing out the buffer being read.
      lock.unlock();
      hash_.update(std::string_view(buffers_[at].data(), lengths_[at]));
      lock.lock();
      ++hashed_;
      changed_.notify_all();
    }
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock, so the thread cannot miss it between testing its condition and falling
      // asleep.
      stopping_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  std::array<std::string, kBuffers> buffers_;
  std::array<std::size_t, kBuffers> lengths_{};
  // Running totals of blocks, not slot numbers: the slot is the total modulo kBuffers, and the
  // difference is how many are queued.
  std::uint64_t given_ = 0, hashed_ = 0;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  Sha256 hash_;
  std::thread thread_;
};

// Takes the spool's lock itself, so it must not be called with that lock held. The subtraction
// stops at zero instead of wrapping round.
void release(LanSendSpool& spool, std::uint64_t size) {
  std::lock_guard lock(spool.mutex);
  spool.reserved_bytes = spool.reserved_bytes > size ? spool.reserved_bytes - size : 0;
}

}  // namespace

// Success with an empty optional means "not an image", which is different from an error. The
// header picks the format, then the whole file is read again by path for the animation, size and
// decode tests.
LanResult<std::optional<LocalImageFormat>> lan_decode_sync_image(const std::string& path, std::string_view name) {
  auto head_fd = platform::open_for_reading(path, false);
  if (!head_fd) return lan_fail(LanFailure::kFileUnavailable);
  std::array<char, 8192> head{};
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, so it repeats until 8192 bytes are in or the
  // file ends.
  while (got < head.size()) {
    auto n = platform::read_some(head_fd->get(), std::span<char>(head.data() + got, head.size() - got));
    if (!n) return lan_fail(LanFailure::kTransferImageInvalid);
    if (*n == 0) break;
    got += *n;
  }
  const std::span<const std::uint8_t> leading(reinterpret_cast<const std::uint8_t*>(head.data()), got);
  const std::string format = image_codec::probe_image_header(leading).format;
  // Unrecognised content is judged by name: "a.png" is an invalid image, "a.heic" an unsupported
  // one, and "a.txt" no image at all.
  if (format.empty()) {
    const std::string ext = extension_of(name);
    if (listed(kImageExtensions, ext)) return lan_fail(LanFailure::kTransferImageInvalid);
    if (listed(kUnsupportedExtensions, ext)) return lan_fail(LanFailure::kTransferImageUnsupported);
    return std::optional<LocalImageFormat>();
  }
  LocalImageFormat kind;
  if (format == "PNG") kind = LocalImageFormat::kPng;
  else if (format == "JPEG") kind = LocalImageFormat::kJpeg;
  else if (format == "BMP") kind = LocalImageFormat::kBmp;
  else if (format == "WebP") kind = LocalImageFormat::kWebp;
  else return lan_fail(LanFailure::kTransferImageUnsupported);
  auto bytes = read_file(path, kDecodeFileMaxBytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (kind == LocalImageFormat::kPng && png_animated(*bytes)) return lan_fail(LanFailure::kTransferImageAnimated);
  if (kind == LocalImageFormat::kWebp && webp_animated(*bytes)) return lan_fail(LanFailure::kTransferImageAnimated);
  const std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  // The sides are bounded before they are multiplied. Decoded size counts 4 bytes a pixel, so 1000
  // by 500 needs 2,000,000 bytes.
  auto size = image_codec::image_header_size(all);
  if (!size || size->width < 1 || size->height < 1 || size->width > kSyncImageMaxSide ||
      size->height > kSyncImageMaxSide || size->width * size->height > kSyncImageMaxPixels ||
      size->width * size->height * 4 > kSyncImageMaxDecodedBytes)
    return lan_fail(LanFailure::kTransferImageInvalid);
  // The pixels are thrown away; decoding only proves that the data behind the header is readable.
  if (!image_codec::decode_image(all)) return lan_fail(LanFailure::kTransferImageInvalid);
  return std::optional<LocalImageFormat>(kind);
}

LanResult<SyncFile> lan_stage_file_for_sending(LanSendSpool& spool, const std::string& path, const std::string& name,
                                               const StageProgress& progress, const StageGate& gate,
                                               const std::string& grant_label) {
  if (auto ok = gate(); !ok) return std::unexpected(ok.error());
  if (spool.stopped) return lan_fail(LanFailure::kStopped);
  if (auto ok = check_sync_file_path(path); !ok) return lan_fail(LanFailure::kFileUnavailable);
  auto target = platform::path_facts(path, true);
  if (!target) return lan_fail(LanFailure::kFileUnavailable);
  auto link = platform::path_facts(path, false);
  if (!link) return lan_fail(LanFailure::kFileUnavailable);
  // Facts are taken both through a link and of the link itself, so a link is refused even when it
  // leads to a regular file.
  if (link->type == platform::FileType::kSymlink || !target->is_regular()) return lan_fail(LanFailure::kFileNotRegular);
  auto fd = platform::open_for_reading(path, true);
  if (!fd) {
    // The path may have become a link since the test above; the open reports that itself, and the
    // answer is the same.
    if (fd.error() == std::errc::too_many_symbolic_link_levels) return lan_fail(LanFailure::kFileNotRegular);
    return lan_fail(LanFailure::kFileUnavailable);
  }
  // Read from the open descriptor, so size, time and identity belong to the very file being
  // copied; the check after the copy compares against them.
  auto noted = platform::open_file_facts(fd->get());
  if (!noted) return lan_fail(LanFailure::kFileUnavailable);
  if (!noted->is_regular()) return lan_fail(LanFailure::kFileNotRegular);
  SyncFile file{name, noted->size, std::string(64, '0')};
  if (auto ok = validate_sync_file(file); !ok) return std::unexpected(ok.error());
  if (auto dir = spool.spool_dir(); !dir) return std::unexpected(dir.error());
  {
    std::lock_guard lock(spool.mutex);
    // Saturates instead of wrapping, so a huge size cannot slip under the quota. Reaching exactly
    // 16 GiB is allowed, one byte more is not.
    const std::uint64_t total =
        spool.reserved_bytes > UINT64_MAX - file.size ? UINT64_MAX : spool.reserved_bytes + file.size;
    if (spool.files.size() >= kSendSpoolMaxFiles || total > kSendSpoolMaxBytes) return lan_fail(LanFailure::kFileSpoolFull);
    spool.reserved_bytes = total;
  }
  std::string prepared;
  // The copy; any failure releases the reservation and removes the prepared file.
  auto copy = [&]() -> LanResult<SyncFile> {
    auto dir = spool.spool_dir();
    if (!dir) return std::unexpected(dir.error());
    prepared = *dir + "/prepare-" + prepare_token();
    auto out = lan_create_private_file(prepared);
    if (!out) {
      // No file was made here, so the cleanup below must find no name to remove.
      prepared.clear();
      return lan_fail(LanFailure::kFileWriteFailed);
    }
    if (progress) progress(0, file.size);
    BackgroundHasher hash;
    std::uint64_t done = 0;
    for (;;) {
      // Asked before every block, so a stop request waits for at most one block of 512 KiB to be
      // read and written.
      if (auto ok = gate(); !ok) return std::unexpected(ok.error());
      if (spool.stopped) return lan_fail(LanFailure::kStopped);
      std::string& buf = hash.next_free();
      auto n = platform::read_some(fd->get(), std::span<char>(buf.data(), buf.size()));
      if (!n) return lan_fail(LanFailure::kFileUnavailable);
      if (*n == 0) break;
      done += *n;
      // Tested before the write, so a growing file never puts more on the disk than was reserved
      // for it.
      if (done > file.size) return lan_fail(LanFailure::kFileChanged);
      const std::string_view block(buf.data(), *n);
      if (platform::write_all(out->get(), block)) return lan_fail(LanFailure::kFileWriteFailed);
      hash.give(*n);
      if (progress) progress(done, file.size);
    }
    // Looked up by path again, so a file replaced under the same name shows as another inode or
    // device. One that shrank from 10 bytes to 6 ends with done at 6 and fails on size.
    auto again = platform::path_facts(path, true);
    if (!again) return lan_fail(LanFailure::kFileUnavailable);
    if (done != file.size || again->modified_sec != noted->modified_sec || again->modified_nsec != noted->modified_nsec ||
        again->inode != noted->inode || again->device != noted->device)
      return lan_fail(LanFailure::kFileChanged);
    // No flush: the spool is a temporary area that the next start sweeps, so nothing in it
    // has to outlive a crash.
    if (auto ok = gate(); !ok) return std::unexpected(ok.error());
    if (spool.stopped) return lan_fail(LanFailure::kStopped);
    // Waits for the hashing before the spool's lock is taken, so other users of the spool are not
    // held up by it.
    const auto digest = hash.finish();
    file.sha256 = to_hex(digest);
    // Held from the lookup to the insert, so two copies of the same content cannot both find the
    // digest absent.
    std::lock_guard lock(spool.mutex);
    if (spool.files.contains(file.sha256)) {
      // The filed copy already has its own reservation: two stagings of 5 MB reserve 10 and this
      // gives 5 back. Done in place because release would lock the mutex again.
      spool.reserved_bytes = spool.reserved_bytes > file.size ? spool.reserved_bytes - file.size : 0;
      std::error_code ignored;
      std::filesystem::remove(prepared, ignored);
      prepared.clear();
    } else {
      auto dir_now = spool.spool_dir();
      if (!dir_now) return std::unexpected(dir_now.error());
      std::error_code moved;
      std::filesystem::rename(prepared, *dir_now + "/" + file.sha256, moved);
      if (moved) return lan_fail(LanFailure::kFileWriteFailed);
      prepared.clear();
      // The reservation is kept from here on and now stands for the filed file.
      spool.files.emplace(file.sha256, file);
    }
    // Granted in both branches, since a file that was already there needs this label's hold too;
    // collection spares a digest while a grant names it.
    spool.grants.insert(grant_label + ":" + file.sha256);
    return file;
  };
  auto staged = copy();
  if (!staged) {
    if (!prepared.empty()) {
      std::error_code ignored;
      std::filesystem::remove(prepared, ignored);
    }
    // The lambda has returned, so its lock is gone and release can take it.
    release(spool, file.size);
  }
  return staged;
}

}  // namespace tessmark::lan_sync
