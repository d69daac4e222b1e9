// The proxy that libcurl would take from the environment, named for a
// diagnosis: the table follows libcurl's own order and exemptions.
#include "core/http_proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/env_lookup.h"

namespace nuvra::http {
namespace {

TEST(HttpProxyTest, ProxyInForceFollowsLibcurl) {
  struct Case {
    const char* name;
    const char* url;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> variable;  // none: direct
  } cases[] = {
      {"nothing set", "https://central.nuvra.dev", {}, std::nullopt},
      {"https_proxy", "https://central.nuvra.dev",
       {{"https_proxy", "http://p:3128"}}, "https_proxy"},
      {"lower case first", "https://central.nuvra.dev",
       {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}},
       "https_proxy"},
      {"upper case for https", "https://central.nuvra.dev",
       {{"HTTPS_PROXY", "http://b:1"}}, "HTTPS_PROXY"},
      {"all_proxy after the scheme's", "https://central.nuvra.dev",
       {{"all_proxy", "http://c:1"}, {"HTTPS_PROXY", "http://b:1"}},
       "HTTPS_PROXY"},
      {"all_proxy alone", "https://central.nuvra.dev",
       {{"ALL_PROXY", "http://c:1"}}, "ALL_PROXY"},
      {"empty counts as unset", "https://central.nuvra.dev",
       {{"https_proxy", ""}, {"ALL_PROXY", "http://c:1"}}, "ALL_PROXY"},
      {"http_proxy is not for https", "https://central.nuvra.dev",
       {{"http_proxy", "http://p:1"}}, std::nullopt},
      {"upper-case HTTP_PROXY is never read", "http://central.nuvra.dev",
       {{"HTTP_PROXY", "http://p:1"}}, std::nullopt},
      {"no_proxy names the host", "https://central.nuvra.dev",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "central.nuvra.dev"}},
       std::nullopt},
      {"no_proxy names a parent with a dot", "https://central.nuvra.dev",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "x.org, .nuvra.dev"}},
       std::nullopt},
      {"no_proxy names a parent without a dot", "https://central.nuvra.dev",
       {{"https_proxy", "http://p:1"}, {"NO_PROXY", "nuvra.dev"}},
       std::nullopt},
      {"no_proxy suffix that is not a label", "https://central.nuvra.dev",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "ra.dev"}}, "https_proxy"},
      {"no_proxy star", "https://central.nuvra.dev",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "*"}}, std::nullopt},
      {"no_proxy in any letter case", "https://Central.Nuvra.Dev",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "NUVRA.dev"}},
       std::nullopt},
      {"no_proxy address", "https://127.0.0.1:8443",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "localhost,127.0.0.1"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = proxyInForce(c.url, testing::envFrom(c.env));
    ASSERT_EQ(got.has_value(), c.variable.has_value());
    if (got) {
      EXPECT_EQ(got->variable, *c.variable);
      EXPECT_EQ(got->url, c.env.at(*c.variable));
    }
  }
}

TEST(HttpProxyTest, SplitAddressGivesTheSchemesPort) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
  } cases[] = {
      {"https://central.nuvra.dev", "https", "central.nuvra.dev", 443},
      {"https://127.0.0.1:8443/x", "https", "127.0.0.1", 8443},
      {"proxy.corp:3128", "http", "proxy.corp", 3128},
      {"http://[::1]:8080", "http", "::1", 8080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto e = splitAddress(c.url);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->scheme, c.scheme);
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->port, c.port);
  }
  EXPECT_FALSE(splitAddress("http://"));
}

}  // namespace
}  // namespace nuvra::http
