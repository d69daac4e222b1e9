// The cryptographic helpers on macOS's own libraries, all in libSystem:
// random bytes from arc4random_buf (the kernel's generator; it cannot
// fail), SHA-256 from CommonCrypto. The program then links no OpenSSL on
// macOS. Built only for macOS: CommonCrypto exists nowhere else, and the
// tests of crypto.h run against the OpenSSL form on Linux.
#include <CommonCrypto/CommonDigest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>

#include "core/crypto.h"

namespace nuvra {

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0) ::arc4random_buf(out.data(), n);
  return out;
}

struct Sha256::State {
  CC_SHA256_CTX ctx;
  bool spent = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  CC_SHA256_Init(&state_->ctx);
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (state_->spent) return;
  // CommonCrypto takes at most 4 GiB at a time.
  while (!data.empty()) {
    std::size_t chunk = std::min<std::size_t>(data.size(), UINT32_MAX);
    CC_SHA256_Update(&state_->ctx, data.data(), static_cast<CC_LONG>(chunk));
    data.remove_prefix(chunk);
  }
}

Result<std::string> Sha256::finish() {
  // A second finish must not digest again.
  if (state_->spent) return fail(Error("sha-256 falhou"));
  state_->spent = true;
  unsigned char md[CC_SHA256_DIGEST_LENGTH];
  CC_SHA256_Final(md, &state_->ctx);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

}  // namespace nuvra
