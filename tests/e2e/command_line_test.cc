// The built connector's command line, from the outside.
#include <gtest/gtest.h>

#include "setup/questions.h"
#include "support/connector.h"
#include "support/temp_dir.h"

namespace nuvra::testing {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ConnectorCommandLineTest, ExitStatusesAndMessages) {
  const std::string kDeclinedRun =
      "\n" + std::string(kTermsText) +
      " [s/N] Configuração cancelada. Nenhuma pasta foi criada.\n";
  ScopedTempDir home;
  std::vector<std::pair<std::string, std::string>> withHome = {
      {"HOME", home.path().string()}};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool homeSet;
    int status;
    std::string out;
    std::string errHas;  // a part of standard error
  } cases[] = {
      {"version", {"-version"}, true, 0, "Nuvra Connector 0.6.1\n", ""},
      {"help", {"-h"}, true, 0, "", "-projeto"},
      {"unknown option", {"-nao-existe"}, true, 2, "", "-servico-agente"},
      {"HOME unset", {}, false, 1, "",
       "Não foi possível localizar a pasta de configuração.\n"},
      {"verificar with HOME unset", {"-verificar"}, false, 1, "",
       "Não foi possível localizar a pasta de configuração.\n"},
      // An accepted name goes on to the terms, which end of input declines.
      {"64 ç accepted", {"-terminal", "-nome", repeat("ç", 64)}, true, 0,
       kDeclinedRun, ""},
      {"65 ç refused", {"-nome", repeat("ç", 65)}, true, 1, "",
       "Use um nome de 1 a 64 caracteres.\n"},
      {"tab refused", {"-nome", "a\tb"}, true, 1, "",
       "Use um nome de 1 a 64 caracteres.\n"},
      {"no-break space refused", {"-nome", "a\u00a0b"}, true, 1, "",
       "Use um nome de 1 a 64 caracteres.\n"},
      {"emoji accepted", {"-terminal", "-nome", "Mac 🚀"}, true, 0, kDeclinedRun,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorOptions o;
    o.args = c.args;
    if (c.homeSet) o.env = withHome;
    ConnectorRun r = runConnector(o);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.errHas.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace nuvra::testing
