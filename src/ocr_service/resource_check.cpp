// SHA-256 verification of shipped resource files.
#include "ocr_service/resource_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_facts.h"
#include "support/hash.h"

namespace tessmark::ocr_service {

std::expected<void, std::string> verify_ocr_resource_checksum(const std::string& path, const std::string& expected) {
  // Any failure to open is worded as "missing"; the system message after it tells the real cause,
  // such as denied permission.
  auto fd = platform::open_for_reading(path, false);
  if (!fd) return std::unexpected("missing OCR resource " + path + ": " + fd.error().message());
  auto digest = sha256_fd(fd->get());
  // The descriptor is closed before the digest is examined, so the failure and success paths share
  // it.
  fd->reset();
  if (!digest) return std::unexpected("failed to read " + path + ": " + digest.error().message());
  const std::string& actual = digest->sha256_hex;
  // A plain string comparison, so an expected digest in upper-case hex would not match.
  if (actual != expected) {
    return std::unexpected("OCR resource checksum mismatch for " + path + " (expected " + expected + ", got " + actual +
                           ")");
  }
  return {};
}

}  // namespace tessmark::ocr_service
