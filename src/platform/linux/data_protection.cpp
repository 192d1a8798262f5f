// Linux stand-in for the per-user data protection service: ChaCha20-Poly1305 under a
// 32-byte key kept in a file only the user can read. Nonces are random per value.
#include "platform/data_protection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <memory>

#include "support/text.h"

namespace tessmark::platform {

namespace {

constexpr const char* kKeyFileName = "ai-assistant-keys.bin";
constexpr std::size_t kKeyBytes = 32, kNonceBytes = 12, kTagBytes = 16;
// Binds a sealed value to its use, so it cannot be replayed as another kind of secret.
constexpr std::string_view kAad = "tessmark ai-assistant api key";

Error io_error(const std::string& what) { return Error{ErrorCode::kIo, what + ": " + std::strerror(errno)}; }

Result<std::string> read_key(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(io_error("key file " + path));
  std::string key(kKeyBytes, '\0');
  const ssize_t n = ::read(fd, key.data(), key.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(kKeyBytes)) return std::unexpected(Error{ErrorCode::kInvalidInput, "key file " + path + ": wrong size"});
  return key;
}

// A key file that can never give a key (cut short, emptied, a link, a folder) is moved
// aside under a name that keeps it, so a new key can be made; values sealed under it were
// lost with it already. A file that only cannot be opened now (permissions) stays.
bool set_aside_damaged_key(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  const bool damaged = S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeyBytes);
  if (!damaged) return false;
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  const std::string aside = path + ".damaged-" + std::to_string(ms);
  return ::rename(path.c_str(), aside.c_str()) == 0;
}

// The user's key, made on first use. O_EXCL keeps two first uses from writing two keys.
Result<std::string> load_or_create_key(const std::string& dir) {
  const std::string path = dir + "/" + kKeyFileName;
  if (auto key = read_key(path)) return key;
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
  if (exists && !set_aside_damaged_key(path)) return read_key(path);
  std::string key(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
    return std::unexpected(Error{ErrorCode::kIo, "no randomness for the key file"});
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return read_key(path);
    return std::unexpected(io_error("key file " + path));
  }
  const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    return std::unexpected(io_error("key file " + path));
  }
  return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

bool is_protected_value(std::string_view text) { return text.starts_with(kProtectedMarker); }

Result<std::string> protect_for_user(const std::string& key_dir, std::string_view plain) {
  auto key = load_or_create_key(key_dir);
  if (!key) return std::unexpected(key.error());
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(bytes, kNonceBytes) != 1) return std::unexpected(Error{ErrorCode::kIo, "no randomness for a nonce"});
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key->data());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, k, bytes) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceBytes + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagBytes, bytes + kNonceBytes + plain.size()) != 1)
    return std::unexpected(Error{ErrorCode::kIo, "sealing failed"});
  return std::string(kProtectedMarker) + base64_encode(out);
}

Result<std::string> unprotect_for_user(const std::string& key_dir, std::string_view sealed) {
  if (!is_protected_value(sealed)) return std::unexpected(Error{ErrorCode::kInvalidInput, "not a protected value"});
  auto raw = base64_decode(sealed.substr(kProtectedMarker.size()));
  if (!raw || raw->size() < kNonceBytes + kTagBytes)
    return std::unexpected(Error{ErrorCode::kInvalidInput, "protected value is malformed"});
  auto key = read_key(key_dir + "/" + kKeyFileName);
  if (!key) return std::unexpected(key.error());
  auto* bytes = reinterpret_cast<unsigned char*>(raw->data());
  const std::size_t text_bytes = raw->size() - kNonceBytes - kTagBytes;
  std::string plain(text_bytes, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key->data());
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, k, bytes) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, bytes + kNonceBytes, static_cast<int>(text_bytes)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagBytes, bytes + kNonceBytes + text_bytes) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1)
    return std::unexpected(Error{ErrorCode::kInvalidInput, "protected value does not open with this user's key"});
  return plain;
}

}  // namespace tessmark::platform
