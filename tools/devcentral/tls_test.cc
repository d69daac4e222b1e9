// The local central's certificate authority and server certificate: made
// once, kept while usable, and remade piece by piece when not.
#include "tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace nuvra::devcentral {
namespace {

using nuvra::testing::readFile;
using nuvra::testing::ScopedTempDir;
using nuvra::testing::writeFile;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

Cert loadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  Cert c(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return c;
}

// The server certificate verifies against the authority alone, for
// serving TLS, and names the address.
bool serves(const TlsFiles& f, const char* ip) {
  Cert ca = loadCert(f.caCert);
  Cert server = loadCert(f.serverCert);
  if (!ca || !server) return false;
  std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(),
                                                           X509_STORE_free);
  X509_STORE_add_cert(store.get(), ca.get());
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(
      X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), server.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  return X509_verify_cert(ctx.get()) == 1 &&
         X509_check_ip_asc(server.get(), ip, 0) == 1;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey loadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  Pkey k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return k;
}

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext =
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char*>(value));
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate as someone holding the authority's key could make: a
// certificate for the usage eku with the names san, signed by issuer; or,
// with a null issuer, a self-signed authority without name constraints on
// key.
Cert makeCert(EVP_PKEY* key, const char* san, X509* issuer,
              EVP_PKEY* issuerKey, const char* eku = "serverAuth") {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(
      X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok =
      addExt(cert.get(), signer, NID_subject_key_identifier, "hash") &&
      (issuer == nullptr
           ? addExt(cert.get(), signer, NID_basic_constraints,
                    "critical,CA:TRUE") &&
                 addExt(cert.get(), signer, NID_key_usage,
                        "critical,keyCertSign,cRLSign")
           : addExt(cert.get(), signer, NID_basic_constraints,
                    "critical,CA:FALSE") &&
                 addExt(cert.get(), signer, NID_ext_key_usage, eku) &&
                 addExt(cert.get(), signer, NID_subject_alt_name, san));
  if (!ok || X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key,
                       EVP_sha256()) <= 0) {
    return nullptr;
  }
  return cert;
}

// X509_V_OK when cert verifies for the purpose (a TLS server unless told)
// against the authority alone; the verification error otherwise.
int verify(X509* ca, X509* cert, int purpose = X509_PURPOSE_SSL_SERVER) {
  std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(),
                                                           X509_STORE_free);
  X509_STORE_add_cert(store.get(), ca);
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(
      X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
  return X509_STORE_CTX_get_error(ctx.get());
}

int mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777)
                                        : -1;
}

TEST(TlsTest, MadeOnceThenKept) {
  ScopedTempDir dir;
  auto first = ensureTls(dir.path().string());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->madeCa);
  EXPECT_TRUE(first->issuedServer);
  EXPECT_TRUE(serves(*first, "127.0.0.1"));
  EXPECT_TRUE(serves(*first, "::1"));
  EXPECT_EQ(mode(first->caKey), 0600);
  EXPECT_EQ(mode(first->serverKey), 0600);
  EXPECT_EQ(mode(first->caCert), 0644);

  std::string ca = readFile(first->caCert);
  std::string server = readFile(first->serverCert);
  auto second = ensureTls(dir.path().string());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(second->madeCa);
  EXPECT_FALSE(second->issuedServer);
  EXPECT_EQ(readFile(second->caCert), ca);
  EXPECT_EQ(readFile(second->serverCert), server);
}

TEST(TlsTest, WhatIsUnusableIsMadeAgain) {
  struct Case {
    const char* name;
    std::function<void(const TlsFiles&)> spoil;
    bool newCa;
  } cases[] = {
      {"server certificate missing",
       [](const TlsFiles& f) { std::remove(f.serverCert.c_str()); }, false},
      {"server key of another certificate",
       [](const TlsFiles& f) {
         writeFile(f.serverKey, readFile(f.caKey), 0600);
       },
       false},
      {"server certificate not PEM",
       [](const TlsFiles& f) { writeFile(f.serverCert, "garbage", 0644); },
       false},
      {"authority key missing",
       [](const TlsFiles& f) { std::remove(f.caKey.c_str()); }, true},
      {"authority certificate not PEM",
       [](const TlsFiles& f) { writeFile(f.caCert, "garbage", 0644); }, true},
      {"authority without name constraints",
       [](const TlsFiles& f) {
         Pkey key = loadKey(f.caKey);
         Cert old = makeCert(key.get(), nullptr, nullptr, nullptr);
         ASSERT_TRUE(old);
         FILE* out = std::fopen(f.caCert.c_str(), "w");
         ASSERT_NE(out, nullptr);
         PEM_write_X509(out, old.get());
         std::fclose(out);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    auto made = ensureTls(dir.path().string());
    ASSERT_TRUE(made) << made.error().text();
    std::string ca = readFile(made->caCert);
    c.spoil(*made);

    auto again = ensureTls(dir.path().string());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->madeCa, c.newCa);
    EXPECT_TRUE(again->issuedServer);
    EXPECT_EQ(readFile(again->caCert) != ca, c.newCa);
    EXPECT_TRUE(serves(*again, "127.0.0.1"));
  }
}

TEST(TlsTest, AuthorityCannotSignForOtherNames) {
  ScopedTempDir dir;
  auto made = ensureTls(dir.path().string());
  ASSERT_TRUE(made) << made.error().text();
  Cert ca = loadCert(made->caCert);
  Pkey caKey = loadKey(made->caKey);
  ASSERT_TRUE(ca && caKey);
  constexpr int kOk = X509_V_OK;
  constexpr int kNotPermitted = X509_V_ERR_PERMITTED_VIOLATION;
  constexpr int kExcluded = X509_V_ERR_EXCLUDED_VIOLATION;
  constexpr int kWrongUse = X509_V_ERR_INVALID_PURPOSE;
  struct Case {
    const char* name;
    const char* san;
    const char* eku;
    int purpose;
    int error;
  } cases[] = {
      {"localhost", "DNS:localhost", "serverAuth", X509_PURPOSE_SSL_SERVER,
       kOk},
      {"IPv4 loopback", "IP:127.0.0.1", "serverAuth", X509_PURPOSE_SSL_SERVER,
       kOk},
      {"IPv6 loopback", "IP:::1", "serverAuth", X509_PURPOSE_SSL_SERVER, kOk},
      {"another site", "DNS:example.com", "serverAuth",
       X509_PURPOSE_SSL_SERVER, kNotPermitted},
      {"another address", "IP:10.0.0.1", "serverAuth",
       X509_PURPOSE_SSL_SERVER, kNotPermitted},
      {"another loopback address", "IP:127.0.0.2", "serverAuth",
       X509_PURPOSE_SSL_SERVER, kNotPermitted},
      {"one allowed name and one other", "DNS:localhost,DNS:bank.example",
       "serverAuth", X509_PURPOSE_SSL_SERVER, kNotPermitted},
      {"a subdomain of localhost", "DNS:bank.localhost", "serverAuth",
       X509_PURPOSE_SSL_SERVER, kExcluded},
      {"a mail address beside localhost", "DNS:localhost,email:a@b.example",
       "serverAuth", X509_PURPOSE_SSL_SERVER, kNotPermitted},
      {"a URI beside localhost", "DNS:localhost,URI:https://bank.example/",
       "serverAuth", X509_PURPOSE_SSL_SERVER, kNotPermitted},
      {"a mail certificate (S/MIME)", "email:a@localhost", "emailProtection",
       X509_PURPOSE_SMIME_SIGN, kWrongUse},
      {"a TLS client", "DNS:localhost", "clientAuth", X509_PURPOSE_SSL_CLIENT,
       kWrongUse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pkey key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(key);
    Cert cert = makeCert(key.get(), c.san, ca.get(), caKey.get(), c.eku);
    ASSERT_TRUE(cert);
    int got = verify(ca.get(), cert.get(), c.purpose);
    EXPECT_EQ(got, c.error) << X509_verify_cert_error_string(got);
  }
  // OpenSSL's verifier has no purpose for code signing and does not hold a
  // time stamp signer to its authority's usage; verifiers that chain the
  // usage (the systems' own) read it from the authority.
  EXPECT_EQ(X509_get_extended_key_usage(ca.get()),
            static_cast<uint32_t>(XKU_SSL_SERVER));
}

}  // namespace
}  // namespace nuvra::devcentral
