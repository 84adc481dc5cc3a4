/*
 * Implements the shared helpers. Room ids hash the members' ids, sorted and concatenated. Text ids
 * turn 16 random bytes into decimal text. Hashing uses OpenSSL's SHA-256, either in one call or
 * streamed over a file. The file path holds its descriptor and digest context in RAII wrappers, so
 * each early error return releases both.
 */
#include "core/util/util.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <system_error>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace ferncask::core::util {

namespace {

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Builds the operation, the path and the system's message for err, such as "open <path>: "
// followed by that message.
std::string ErrnoText(const char* op, const std::filesystem::path& path, int err) {
  return std::string(op) + " " + path.string() + ": " + std::generic_category().message(err);
}

// Owns one descriptor and closes it when the scope ends. Copying is deleted so that no two objects
// close the same descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Returns the value of one hex digit in either case, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

RoomIdResult RoomId(const std::vector<Bytes>& peer_ids) {
  RoomIdResult out;
  out.sorted = peer_ids;
  // std::vector<uint8_t> compares lexicographically as unsigned bytes; a prefix sorts first.
  std::sort(out.sorted.begin(), out.sorted.end());
  Bytes joined;
  for (const Bytes& id : out.sorted) joined.insert(joined.end(), id.begin(), id.end());
  out.id = HashBytes(joined);
  return out;
}

Result<std::string> RidStr() {
  uint8_t bytes[16];
  // RAND_bytes returns 1 only on success.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error("random source failed");
  return BytesToStr(bytes);
}

std::string BytesToStr(std::span<const uint8_t> bytes) {
  std::string out;
  // Each byte takes at most three digits and one blank.
  out.reserve(bytes.size() * 4);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(bytes[i]);
  }
  return out;
}

Bytes HashBytes(std::span<const uint8_t> bytes) {
  Bytes digest(32);
  unsigned int len = 0;
  // With the built-in SHA-256 this fails only when memory runs out.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return digest;
}

Result<Bytes> HashFile(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return Error(ErrnoText("open", path, errno));
  Fd fd(raw);

  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error("sha256 init failed");
  }
  // Reads the file in 64 KiB pieces, so memory use stays the same for any file size.
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return Error(ErrnoText("read", path, errno));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) {
      return Error("sha256 update failed");
    }
  }
  Bytes digest(32);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) return Error("sha256 final failed");
  return digest;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The high nibble comes first, so 0xa7 gives "a7".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view hex) {
  // Odd length is rejected before any decoding, and empty input gives empty bytes. Example: "0aFf"
  // decodes to {0x0a, 0xff}.
  if (hex.size() % 2 != 0) return Error("odd length hex string");
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigit(hex[2 * i]);
    int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error("invalid hex digit");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace ferncask::core::util
