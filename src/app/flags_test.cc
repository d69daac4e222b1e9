#include "app/flags.h"

#include <gtest/gtest.h>

namespace nuvra {
namespace {

struct Parsed {
  std::string name = "host";
  std::string project;
  bool terminal = false;
  bool build = false;
};

FlagSet define(Parsed& p) {
  FlagSet fs;
  fs.text("nome", &p.name, "nome que aparece na conta Nuvra");
  fs.text("projeto", &p.project, "pasta do projeto");
  fs.toggle("terminal", &p.terminal, "usa apenas o terminal");
  fs.toggle("permitir-construir", &p.build, "autoriza agentes");
  return fs;
}

TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string wantName;
    std::string wantProject;
    bool wantTerminal;
    bool wantBuild;
    std::vector<std::string> wantRest;
  } cases[] = {
      {"nothing", {}, "host", "", false, false, {}},
      {"single dash, next argument", {"-nome", "Mac da Ana"}, "Mac da Ana", "",
       false, false, {}},
      {"double dash with =", {"--nome=Mac"}, "Mac", "", false, false, {}},
      {"empty value after =", {"-nome="}, "", "", false, false, {}},
      {"value that starts with a dash", {"-projeto", "-x"}, "host", "-x",
       false, false, {}},
      {"switch alone", {"-terminal"}, "host", "", true, false, {}},
      {"switch =true and =false",
       {"-terminal=true", "-permitir-construir=false"}, "host", "", true,
       false, {}},
      {"plain word stops parsing", {"palavra", "-terminal"}, "host", "", false,
       false, {"palavra", "-terminal"}},
      {"lone -- stops and is consumed", {"--", "-terminal"}, "host", "", false,
       false, {"-terminal"}},
      {"lone - stops", {"-", "-terminal"}, "host", "", false, false,
       {"-", "-terminal"}},
      {"switch followed by false stops there",
       {"-terminal", "false", "-permitir-construir"}, "host", "", true, false,
       {"false", "-permitir-construir"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p;
    FlagSet fs = define(p);
    auto r = fs.parse(c.args);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, FlagSet::Outcome::kParsed);
    EXPECT_EQ(p.name, c.wantName);
    EXPECT_EQ(p.project, c.wantProject);
    EXPECT_EQ(p.terminal, c.wantTerminal);
    EXPECT_EQ(p.build, c.wantBuild);
    EXPECT_EQ(fs.rest(), c.wantRest);
  }
}

TEST(FlagSetTest, MalformedCommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"unknown option", {"-x"}},
      {"missing value", {"-nome"}},
      {"bad switch value", {"-terminal=talvez"}},
      {"three dashes", {"---nome=x"}},
      {"empty name with =", {"-=x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p;
    FlagSet fs = define(p);
    EXPECT_FALSE(fs.parse(c.args).has_value());
  }
}

TEST(FlagSetTest, HelpAndUsage) {
  for (const char* h : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(h);
    Parsed p;
    FlagSet fs = define(p);
    std::vector<std::string> args = {h};
    EXPECT_EQ(fs.parse(args), FlagSet::Outcome::kHelp);
  }
  Parsed p;
  FlagSet fs = define(p);
  std::string u = fs.usage("nuvra-connector");
  EXPECT_NE(u.find("-nome"), std::string::npos);
  EXPECT_NE(u.find("nome que aparece na conta Nuvra (padrão \"host\")"),
            std::string::npos);
  EXPECT_NE(u.find("usa apenas o terminal\n"), std::string::npos)
      << "an off switch shows no default";
  EXPECT_LT(u.find("-nome"), u.find("-terminal")) << "options in name order";
}

}  // namespace
}  // namespace nuvra
