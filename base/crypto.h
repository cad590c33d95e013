#pragma once
// SHA-256 (OpenSSL) and the system random source.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvek {

// Lower-case hex digest.
std::string sha256_hex(std::string_view data);
// The 32 digest bytes themselves.
std::string sha256_raw(std::string_view data);

// Incremental digest for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  void update(const void* data, std::size_t size);
  std::string finish_hex();  // the object may not be used afterwards
  std::string finish_raw();  // likewise

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Bytes from the system random source (getrandom, then /dev/urandom should
// that fail); an error text when both fail.
Result<std::vector<std::uint8_t>> random_bytes(std::size_t count);
// 2 x count lower-case hex digits from random_bytes.
Result<std::string> random_hex(std::size_t count);

std::string hex_lower(const std::uint8_t* data, std::size_t size);

}  // namespace orvek
