// SHA-256 verification of shipped resource files.
#include "ocr_service/resource_check.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "support/hash.h"

namespace tessmark::ocr_service {

std::expected<void, std::string> verify_ocr_resource_checksum(const std::string& path, const std::string& expected) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("missing OCR resource " + path + ": " + std::generic_category().message(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(65536);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string text = "failed to read " + path + ": " + std::generic_category().message(errno);
      ::close(fd);
      return std::unexpected(text);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  const std::string actual = to_hex(std::span<const std::uint8_t>(digest, 32));
  if (actual != expected) {
    return std::unexpected("OCR resource checksum mismatch for " + path + " (expected " + expected + ", got " + actual +
                           ")");
  }
  return {};
}

}  // namespace tessmark::ocr_service
