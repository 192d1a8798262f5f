// Our ZIP writer over zlib: entries streamed through raw deflate into a seekable file, each
// entry's header patched once its sizes are known, an entry that must be dropped cut off by
// truncating the file back to its start, fixed 1980 timestamps, and ZIP64 where sizes,
// offsets or the entry count need it.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tessmark::history_export {

class ZipWriter {
 public:
  explicit ZipWriter(int fd) : fd_(fd) {}
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // `large`: the entry may pass 4 GiB, so its header carries the ZIP64 sizes from the start.
  std::error_code begin_entry(std::string_view name, bool large);
  std::error_code write(const void* data, std::size_t size);
  std::error_code finish_entry();
  // Removes the open entry as if it had never been begun.
  std::error_code abandon_entry();
  std::error_code add_entry(std::string_view name, std::string_view bytes);
  // Central directory and end records; the file is complete afterwards.
  std::error_code finish();
  std::uint64_t bytes_written() const { return offset_; }

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0, size = 0, offset = 0;
  };
  std::error_code put(std::string_view bytes);
  std::error_code pump(int flush);

  int fd_;
  std::uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  bool open_ = false, large_ = false;
  Entry current_;
  z_stream zs_{};
  bool zs_ready_ = false;
  std::vector<unsigned char> out_buf_ = std::vector<unsigned char>(65536);
};

}  // namespace tessmark::history_export
