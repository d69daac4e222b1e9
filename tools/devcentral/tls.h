// The local central's TLS material, kept in its data folder: a certificate
// authority of its own and a server certificate that it issued for
// 127.0.0.1, ::1 and localhost. The authority carries critical name
// constraints that permit only those three names (no subdomain of
// localhost, no mail address, no URI) and an extended key usage of server
// authentication only, so that it can sign for no other site, and for
// nothing but a TLS server, even when its key leaks. Connectors built for the local central trust
// the authority's certificate (ca.pem) instead of the system store.
//
// ensureTls makes what is missing or unusable and keeps what is good: the
// authority is made once (and again only when its certificate or key cannot
// be used, or it lacks today's name constraints or key usage); the server certificate is issued again when it is missing, does
// not match its key, was not issued by the authority, or expires within a
// day. Private keys are written with mode 0600, certificates 0644, each
// file in one rename. EC P-256 keys, SHA-256 signatures.
//
// Errors: errTls (its text carries what failed), or the error of writing a
// file. Keeps no state; may run on any thread, but two runs on one folder
// at once may each make an authority.
#ifndef NUVRA_TOOLS_DEVCENTRAL_TLS_H_
#define NUVRA_TOOLS_DEVCENTRAL_TLS_H_

#include <string>

#include "core/error.h"

namespace nuvra::devcentral {

inline constexpr ErrorId errTls{"tls"};

struct TlsFiles {
  std::string caCert;      // <dir>/ca.pem
  std::string caKey;       // <dir>/ca-key.pem
  std::string serverCert;  // <dir>/server.pem
  std::string serverKey;   // <dir>/server-key.pem
  bool madeCa = false;     // the authority was made by this call
  bool issuedServer = false;
};

Result<TlsFiles> ensureTls(const std::string& dir);

}  // namespace nuvra::devcentral

#endif  // NUVRA_TOOLS_DEVCENTRAL_TLS_H_
