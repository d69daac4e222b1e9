// Cryptographic helpers: random bytes, URL-safe base64 without padding,
// SHA-256. Thread-safe; a failure of the cryptographic library is an error
// value, never an abort. Two forms behind this one header, chosen by the
// build: OpenSSL's libcrypto (crypto_openssl.cc) everywhere but macOS, and
// macOS's own libSystem there (crypto_commoncrypto.cc: CommonCrypto and
// arc4random_buf).
#ifndef NUVRA_CORE_CRYPTO_H_
#define NUVRA_CORE_CRYPTO_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nuvra {

// n bytes from the system's cryptographic generator.
Result<std::string> randomBytes(std::size_t n);

// RFC 4648 "base64url" without "=" padding.
std::string base64Url(std::string_view bytes);

// Lower-case hexadecimal, two digits per byte.
std::string hexEncode(std::string_view bytes);

// The 32-byte SHA-256 digest of data.
Result<std::string> sha256(std::string_view data);
// The same digest as 64 lower-case hex digits.
Result<std::string> sha256Hex(std::string_view data);

// SHA-256 over data given in pieces (a file read in blocks).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The 32-byte digest of everything given; the object is spent afterwards.
  Result<std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nuvra

#endif  // NUVRA_CORE_CRYPTO_H_
