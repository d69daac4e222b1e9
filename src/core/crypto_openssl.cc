// The cryptographic helpers on OpenSSL's libcrypto (every system but
// macOS): random bytes from RAND_bytes, SHA-256 from its EVP interface.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "core/crypto.h"

namespace nuvra {

namespace {

Error cryptoError(std::string_view what) {
  std::string text(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  // Leaves no stale entries for the next caller on this thread.
  ERR_clear_error();
  return Error(std::move(text));
}

}  // namespace

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done),
                   static_cast<int>(chunk)) != 1) {
      return fail(cryptoError("gerador aleatório falhou"));
    }
    done += chunk;
  }
  return out;
}

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool failed = false;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr ||
      EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    state_->failed = true;
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (state_->failed) return;
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
    state_->failed = true;
  }
}

Result<std::string> Sha256::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (state_->failed || EVP_DigestFinal_ex(state_->ctx, md, &len) != 1) {
    state_->failed = true;
    return fail(cryptoError("sha-256 falhou"));
  }
  // A second finish must not digest again.
  state_->failed = true;
  return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace nuvra
