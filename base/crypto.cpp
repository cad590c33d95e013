/*
 * Computes SHA-256 digests through OpenSSL and draws random bytes from the kernel. The one-shot
 * functions run a Sha256 object through update() and a single finish call, and the hex forms are
 * the raw results passed through hex_lower(). Digest failures stop the process, while random
 * source failures come back as an error for the caller to handle.
 */
#include "base/crypto.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <new>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include "base/fs.h"

namespace orvek {
namespace {

// The default provider always has SHA-256; a failure here means a broken
// libcrypto, and handing back a wrong digest would be worse than stopping.
[[noreturn]] void digest_failure(const char* step) {
  std::fprintf(stderr, "sha256: %s failed\n", step);
  std::abort();
}

EVP_MD_CTX* new_digest() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Lack of memory is thrown as an ordinary exception, unlike the failures that abort.
  if (ctx == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) digest_failure("init");
  return ctx;
}

std::string finish_digest(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &size) != 1) digest_failure("final");
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

// `finished` guards the context, which OpenSSL does not allow to be updated or finalised again
// after the final step. If new_digest() throws, `ctx` is still null, and freeing null does
// nothing.
struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { impl_->ctx = new_digest(); }

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { update(data.data(), data.size()); }

void Sha256::update(const void* data, std::size_t size) {
  // Data that comes after a finish is silently ignored. An empty piece returns early, so a null
  // pointer with size 0 does not reach OpenSSL.
  if (impl_->finished || size == 0) return;
  if (EVP_DigestUpdate(impl_->ctx, data, size) != 1) digest_failure("update");
}

std::string Sha256::finish_hex() {
  const std::string raw = finish_raw();
  return hex_lower(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
}

std::string Sha256::finish_raw() {
  // A second finish gives an empty string, and finish_hex() then gives one too, so an empty result
  // is not a digest.
  if (impl_->finished) return {};
  impl_->finished = true;
  return finish_digest(impl_->ctx);
}

std::string sha256_hex(std::string_view data) {
  Sha256 digest;
  digest.update(data);
  return digest.finish_hex();
}

std::string sha256_raw(std::string_view data) {
  Sha256 digest;
  digest.update(data);
  return digest.finish_raw();
}

namespace {

// The second source, for the rare system where getrandom fails.
bool urandom_bytes(std::uint8_t* out, std::size_t count) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, out + got, count - got);
    // End of file counts as failure as well, since the buffer would be left partly unfilled.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  std::size_t got = 0;
  while (got < count) {
    // Large requests may come back short (and are interruptible): go on.
    const ssize_t n = ::getrandom(out.data() + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because the fallback changes errno, and the error text should name getrandom's
      // failure.
      const int code = errno;
      // Fills the whole buffer from the start, replacing what getrandom had already delivered. A
      // `count` of 0 never gets here and returns an empty vector.
      if (urandom_bytes(out.data(), count)) return out;
      return fail("random source: " + os_error_text(code));
    }
    got += static_cast<std::size_t>(n);
  }
  return out;
}

Result<std::string> random_hex(std::size_t count) {
  auto bytes = random_bytes(count);
  if (!bytes.ok()) return fail(std::move(bytes).error());
  return hex_lower(bytes.value().data(), bytes.value().size());
}

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // The high half comes first, so 0x3F becomes "3f" and a small byte such as 0x05 keeps its
    // leading zero.
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

}  // namespace orvek
