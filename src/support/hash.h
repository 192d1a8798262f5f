// SHA-256 digests as the store writes them: 64 lower-case hex characters.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "support/result.h"

namespace tessmark {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes);
Sha256Digest sha256_digest(std::string_view bytes);
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
// Streams a file through SHA-256; the byte count is returned beside the hex digest.
struct FileDigest {
  std::string sha256_hex;
  std::uint64_t byte_size = 0;
};
Result<FileDigest> sha256_file(const std::string& path);
// The same over an already open descriptor, read to its end; the error is the OS's.
std::expected<FileDigest, std::error_code> sha256_fd(int fd);
// True for exactly 64 hexadecimal digits (either case).
bool is_sha256_hex(std::string_view text);

// Incremental hashing for callers that stream.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace tessmark
