#include "tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "core/files.h"

namespace nuvra::devcentral {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

constexpr long kDay = 24 * 3600;
constexpr long kCaDays = 3650;
// Under the 825 days that some TLS clients accept for a server certificate.
constexpr long kServerDays = 800;
// The only names the authority may sign for: the two loopback addresses and
// "localhost" itself (its subdomains excluded). Mail addresses and URIs
// are held to the reserved domain "invalid", which no real one is in: a
// type without a permitted subtree would be open to any name, and
// OpenSSL's matcher has no excluded subtree that matches every mail
// address or URI.
constexpr const char* kCaNames =
    "critical,permitted;IP:127.0.0.1/255.255.255.255,"
    "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff,"
    "permitted;DNS:localhost,excluded;DNS:.localhost,"
    "permitted;email:.invalid,permitted;URI:.invalid";

Error tlsError(std::string what) {
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    what += ": ";
    what += buf;
  }
  ERR_clear_error();
  return Error(errTls, "tls: " + what);
}

// The file's key or certificate; none when the file is missing or does not
// hold one.
Pkey readKey(const std::string& path) {
  auto text = readWholeFile(path, 1 << 16);
  if (!text) return nullptr;
  Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
               : nullptr);
  ERR_clear_error();
  return key;
}

Cert readCert(const std::string& path) {
  auto text = readWholeFile(path, 1 << 16);
  if (!text) return nullptr;
  Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                : nullptr);
  ERR_clear_error();
  return cert;
}

// The certificate holds the key's public half and is valid for at least
// another day.
bool usable(X509* cert, EVP_PKEY* key) {
  if (cert == nullptr || key == nullptr) return false;
  bool ok = X509_check_private_key(cert, key) == 1;
  time_t soon = std::time(nullptr) + kDay;
  ok = ok && X509_cmp_time(X509_get0_notAfter(cert), &soon) > 0 &&
       X509_cmp_current_time(X509_get0_notBefore(cert)) < 0;
  ERR_clear_error();
  return ok;
}

// The authority has the name constraints and the extended key usage that
// this build gives it.
bool current(X509* ca) {
  bool serverOnly = X509_get_extension_flags(ca) & EXFLAG_XKUSAGE &&
                    X509_get_extended_key_usage(ca) == XKU_SSL_SERVER;
  std::unique_ptr<NAME_CONSTRAINTS, void (*)(NAME_CONSTRAINTS*)> nc(
      static_cast<NAME_CONSTRAINTS*>(
          X509_get_ext_d2i(ca, NID_name_constraints, nullptr, nullptr)),
      NAME_CONSTRAINTS_free);
  bool mailHeld = false;
  if (nc && nc->permittedSubtrees != nullptr) {
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
      const GENERAL_SUBTREE* t =
          sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i);
      mailHeld = mailHeld || t->base->type == GEN_EMAIL;
    }
  }
  ERR_clear_error();
  return serverOnly && mailHeld;
}

Status writePem(const std::string& path, mode_t mode, int (*write)(BIO*, void*),
                void* object) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), object) != 1) {
    return fail(tlsError("cannot encode " + path));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return atomicWriteFile(path, mode,
                         std::string_view(data, static_cast<size_t>(n)));
}

int writeKey(BIO* bio, void* key) {
  return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr,
                                  nullptr, 0, nullptr, nullptr);
}
int writeCert(BIO* bio, void* cert) {
  return PEM_write_bio_X509(bio, static_cast<X509*>(cert));
}

Status addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext =
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char*>(value));
  if (ext == nullptr) return fail(tlsError("extension"));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return fail(tlsError("extension"));
  return {};
}

// A certificate for key named cn, signed by issuerKey; self-signed when
// issuer is null.
Result<Cert> makeCert(EVP_PKEY* key, const char* cn, X509* issuer,
                      EVP_PKEY* issuerKey, bool ca) {
  Cert cert(X509_new());
  if (!cert) return fail(tlsError("X509_new"));
  X509_set_version(cert.get(), 2);
  // A random serial, so a reissued certificate never repeats one.
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> serial(BN_new(), BN_free);
  if (!serial ||
      BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ==
          nullptr) {
    return fail(tlsError("serial"));
  }
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()),
                  (ca ? kCaDays : kServerDays) * kDay);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "O", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>("Nuvra devcentral (local)"), -1,
      -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1,
                             0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  Status st = addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (st && ca) {
    st = addExt(cert.get(), signer, NID_basic_constraints,
                "critical,CA:TRUE,pathlen:0");
    if (st) {
      st = addExt(cert.get(), signer, NID_key_usage,
                  "critical,keyCertSign,cRLSign");
    }
    // A user may trust ca.pem system-wide; whoever gets ca-key.pem must
    // still not be able to speak for any other site.
    if (st) st = addExt(cert.get(), signer, NID_name_constraints, kCaNames);
    // Server authentication only: no chain through it serves for mail,
    // code signing or a client.
    if (st) st = addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  } else if (st) {
    st = addExt(cert.get(), signer, NID_authority_key_identifier,
                "keyid:always");
    if (st) {
      st = addExt(cert.get(), signer, NID_basic_constraints,
                  "critical,CA:FALSE");
    }
    if (st) {
      st = addExt(cert.get(), signer, NID_key_usage,
                  "critical,digitalSignature,keyEncipherment");
    }
    if (st) st = addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (st) {
      st = addExt(cert.get(), signer, NID_subject_alt_name,
                  "IP:127.0.0.1,IP:::1,DNS:localhost");
    }
  }
  if (!st) return fail(st.error());
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key,
                EVP_sha256()) <= 0) {
    return fail(tlsError("sign"));
  }
  return cert;
}

Result<Pkey> newKey() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return fail(tlsError("EC key"));
  return key;
}

}  // namespace

Result<TlsFiles> ensureTls(const std::string& dir) {
  TlsFiles files;
  files.caCert = joinPath({dir, "ca.pem"});
  files.caKey = joinPath({dir, "ca-key.pem"});
  files.serverCert = joinPath({dir, "server.pem"});
  files.serverKey = joinPath({dir, "server-key.pem"});

  Pkey caKey = readKey(files.caKey);
  Cert ca = readCert(files.caCert);
  // An authority of an older build, without today's name constraints or
  // limited usage, is made again.
  bool constrained = ca && current(ca.get());
  if (!constrained || !usable(ca.get(), caKey.get())) {
    auto key = newKey();
    if (!key) return fail(key.error());
    auto cert = makeCert(key->get(), "Nuvra devcentral local CA", nullptr,
                         nullptr, true);
    if (!cert) return fail(cert.error());
    // The key first: a certificate on disk always has its key beside it.
    if (auto st = writePem(files.caKey, 0600, writeKey, key->get()); !st) {
      return fail(st.error());
    }
    if (auto st = writePem(files.caCert, 0644, writeCert, cert->get()); !st) {
      return fail(st.error());
    }
    caKey = std::move(*key);
    ca = std::move(*cert);
    files.madeCa = true;
  }

  Pkey serverKey = readKey(files.serverKey);
  Cert server = readCert(files.serverCert);
  bool good = !files.madeCa && usable(server.get(), serverKey.get()) &&
              X509_verify(server.get(), caKey.get()) == 1;
  ERR_clear_error();
  if (!good) {
    auto key = newKey();
    if (!key) return fail(key.error());
    auto cert = makeCert(key->get(), "127.0.0.1", ca.get(), caKey.get(), false);
    if (!cert) return fail(cert.error());
    if (auto st = writePem(files.serverKey, 0600, writeKey, key->get()); !st) {
      return fail(st.error());
    }
    if (auto st = writePem(files.serverCert, 0644, writeCert, cert->get());
        !st) {
      return fail(st.error());
    }
    files.issuedServer = true;
  }
  return files;
}

}  // namespace nuvra::devcentral
