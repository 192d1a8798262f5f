// SHA-256 over OpenSSL's EVP interface.
#include "support/hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessmark {

// Computes SHA-256 over memory, descriptors and files, with one OpenSSL context owned by each
// Sha256 object. The constructor starts the digest, update may run any number of times, and finish
// ends it; the one-shot and streaming functions all follow that order, and to_hex turns the result
// into text.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

// Finalizes the context, so neither update nor finish may follow on the same object.
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

Sha256Digest sha256_digest(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xa3 gives "a", then "3".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256_digest(bytes)); }

std::expected<FileDigest, std::error_code> sha256_fd(int fd) {
  Sha256 h;
  FileDigest out;
  std::uint8_t buf[1 << 16];
  for (;;) {
    // Reads from the descriptor's current offset, so bytes before it are not hashed, and leaves
    // the offset at the end.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing was hashed, so it is simply
      // repeated.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    h.update(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    out.byte_size += static_cast<std::uint64_t>(n);
  }
  out.sha256_hex = to_hex(h.finish());
  return out;
}

Result<FileDigest> sha256_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ErrorCode::kIo, "open " + path + ": " + std::strerror(errno));
  auto digest = sha256_fd(fd);
  ::close(fd);
  // The read error was stored as an error_code inside sha256_fd, so the close before this line
  // cannot overwrite it.
  if (!digest) return fail(ErrorCode::kIo, "read " + path + ": " + digest.error().message());
  return *digest;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace tessmark
