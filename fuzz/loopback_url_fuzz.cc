// loopbackURL: any text, as "service status" prints it.
//
// Properties: the answer is empty or "http://" with a literal loopback
// address (IPv6 in brackets, by the system's own address parser) and a
// port from 1 to 65535 without leading zeros, and nothing else; such an
// answer maps to itself, and endpointHostPort splits it back into the same
// host and port.
#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "check.h"
#include "opencode/settings.h"

namespace nuvra::fuzz {
namespace {

bool loopback(const std::string& host) {
  unsigned char a[16];
  if (inet_pton(AF_INET, host.c_str(), a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), a) != 1) return false;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0,    0,
                                            0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(a, a + 16, kOne)) return true;
  return std::equal(a, a + 12, kMapped) && a[12] == 127;
}

void run(std::string_view input) {
  std::string url = loopbackURL(input);
  if (url.empty()) return;
  FUZZ_CHECK(url.starts_with("http://"));
  std::string_view rest = std::string_view(url).substr(7);
  size_t colon = rest.rfind(':');
  FUZZ_CHECK(colon != std::string_view::npos);
  std::string_view host = rest.substr(0, colon);
  std::string_view port = rest.substr(colon + 1);

  bool v6 = host.starts_with('[');
  if (v6) {
    FUZZ_CHECK(host.ends_with(']') && host.size() > 2);
    host = host.substr(1, host.size() - 2);
    FUZZ_CHECK(host.find(':') != std::string_view::npos);
  } else {
    FUZZ_CHECK(host.find(':') == std::string_view::npos);
  }
  FUZZ_CHECK(host.find_first_of("[]/?#@% \t") == std::string_view::npos);
  FUZZ_CHECK(loopback(std::string(host)));

  FUZZ_CHECK(!port.empty() && port.size() <= 5 && port.front() != '0');
  FUZZ_CHECK(port.find_first_not_of("0123456789") == std::string_view::npos);
  FUZZ_CHECK(std::stoi(std::string(port)) <= 65535);

  FUZZ_CHECK(loopbackURL(url) == url);
  auto split = endpointHostPort(url);
  FUZZ_CHECK(split && split->host == host && split->port == port);
}

}  // namespace
}  // namespace nuvra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nuvra::fuzz::run(nuvra::fuzz::text(data, size));
  return 0;
}
