// Checking shipped model and runtime files against the SHA-256 digests that
// the program carries, before any of them reaches ONNX Runtime.
#pragma once
#include <expected>
#include <string>

namespace tessmark::ocr_service {

// Digests of the files we ship (the npm model and runtime packages pinned in
// package.json), installed under the resource directory as the names below.
struct ShippedFile {
  const char* name;
  const char* sha256;
};
inline constexpr ShippedFile kDetModel{"det.onnx", "30a86f5731181461d08021402766601e4302a9b9b9666be8aff402696339cdff"};
inline constexpr ShippedFile kRecModel{"rec.onnx", "06b3e6af6c59a1ba5d53790ed8c2e4b2de389870b6cf5a97f349f3412cb269c0"};
inline constexpr ShippedFile kDictionary{"dict.txt", "28b2362ad4ab2dc38769aa72feb535e3a9ddb3fd2a7585a05920e6393b1dc7f7"};
inline constexpr ShippedFile kOnnxRuntime{"libonnxruntime.so",
                                          "5715f06d8992ca8eeeddcce43df3a7d38f97d537052126f558e912cb312460ca"};
// Lines of the shipped dictionary.
inline constexpr std::size_t kDictionaryLines = 6623;

// Streams the file through SHA-256 in 64 KiB reads and compares the lower-case hex digest.
std::expected<void, std::string> verify_ocr_resource_checksum(const std::string& path, const std::string& expected);

}  // namespace tessmark::ocr_service
