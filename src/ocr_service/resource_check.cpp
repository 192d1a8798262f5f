// SHA-256 verification of shipped resource files.
#include "ocr_service/resource_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/hash.h"

namespace tessmark::ocr_service {

std::expected<void, std::string> verify_ocr_resource_checksum(const std::string& path, const std::string& expected) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("missing OCR resource " + path + ": " + std::generic_category().message(errno));
  auto digest = sha256_fd(fd);
  ::close(fd);
  if (!digest) return std::unexpected("failed to read " + path + ": " + digest.error().message());
  const std::string& actual = digest->sha256_hex;
  if (actual != expected) {
    return std::unexpected("OCR resource checksum mismatch for " + path + " (expected " + expected + ", got " + actual +
                           ")");
  }
  return {};
}

}  // namespace tessmark::ocr_service
