// The local central's certificate authority and server certificate: made
// once, kept while usable, and remade piece by piece when not.
#include "tls.h"

#include <gtest/gtest.h>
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

}  // namespace
}  // namespace nuvra::devcentral
