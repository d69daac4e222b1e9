#include "setup/questions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "core/files.h"
#include "setup/workspace.h"
#include "support/temp_dir.h"

namespace nuvra {
namespace {

using testing::readFile;
using testing::ScopedTempDir;
using testing::writeFile;

// Standard input holding `text` and then its end.
class FakeStdin {
 public:
  explicit FakeStdin(const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    if (::write(fds[1], text.data(), text.size()) !=
        static_cast<ssize_t>(text.size())) {
      std::abort();
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~FakeStdin() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

EnvLookup homeIs(std::string home) {
  return [home](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home;
    return std::nullopt;
  };
}

const desktop kTerminal{""};

TEST(AcceptTermsTest, TerminalAcceptsSOrSimInAnyLetterCase) {
  struct Case {
    const char* input;
    bool yes;
  } cases[] = {
      {"s\n", true},      {"S\n", true},     {"sim\n", true},
      {"SIM\n", true},    {"sIm\n", true},   {"  sim \t\n", true},
      {"s\r\n", true},    {"s", true},       {"n\n", false},
      {"\n", false},      {"", false},       {"não\n", false},
      {"yes\n", false},   {"simm\n", false}, {"s s\n", false},
      {"\nsim\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    FakeStdin in(c.input);
    LineReader reader(in.fd());
    std::ostringstream out;
    EXPECT_EQ(acceptTerms(CancelToken(), kTerminal, reader, out), c.yes);
    EXPECT_EQ(out.str(), "\n" + std::string(kTermsText) + " [s/N] ");
  }
}

class ChooseProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = *resolvePath(dir.path().string());
    home = base + "/home";
    project = home + "/Meu Projeto";
    std::filesystem::create_directories(project);
    env = homeIs(home);
  }

  Result<preferences> choose(const std::string& input, std::string* printed) {
    FakeStdin in(input);
    LineReader reader(in.fd());
    std::ostringstream out;
    auto got = chooseProject(CancelToken(), kTerminal, reader, out, env);
    if (printed) *printed = out.str();
    return got;
  }

  ScopedTempDir dir;
  std::string base, home, project;
  EnvLookup env;
};

TEST_F(ChooseProjectTest, TerminalTakesAPastedPathAndTheBuildAnswer) {
  std::filesystem::create_directory_symlink(project, base + "/atalho");
  struct Case {
    const char* name;
    std::string input;
    std::string root;
    bool build;
  } cases[] = {
      {"plain, build s", project + "\ns\n", project, true},
      {"build S", project + "\nS\n", project, true},
      {"build sim is no", project + "\nsim\n", project, false},
      {"build empty", project + "\n\n", project, false},
      {"end of input after the path", project + "\n", project, false},
      {"single quotes", "'" + project + "'\ns\n", project, true},
      {"double quotes", "\"" + project + "\"\nn\n", project, false},
      {"mixed quotes and spaces", "  '\"" + project + "\"'  \r\n", project,
       false},
      {"trailing separator", project + "/\ns\n", project, true},
      {"through a link", base + "/atalho\ns\n", project, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string printed;
    auto got = choose(c.input, &printed);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    preferences want;
    want.Project = c.root;
    want.Build = c.build;
    EXPECT_EQ(*got, want);
    EXPECT_EQ(printed, std::string(kProjectPrompt) +
                           std::string(kBuildQuestion) + " [s/N] ");
  }
}

TEST_F(ChooseProjectTest, EnterAloneChoosesTheManagedWorkspace) {
  for (std::string input : {"\n", "", "   \n", "''\n", "\"\"\n"}) {
    SCOPED_TRACE(input);
    std::string printed;
    auto got = choose(input, &printed);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, preferences{});
    // No build question without a project.
    EXPECT_EQ(printed, std::string(kProjectPrompt));
  }
}

TEST_F(ChooseProjectTest, RefusedFolderIsAnError) {
  writeFile(project + "/notes.txt", "x");
  struct Case {
    const char* name;
    std::string input;
    bool folderMessage;
  } cases[] = {
      {"home", home + "\ns\n", true},
      {"root", "/\ns\n", true},
      {"file", project + "/notes.txt\ns\n", true},
      {"missing", base + "/nada\ns\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string printed;
    auto got = choose(c.input, &printed);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().is(errNotProjectFolder), c.folderMessage);
    EXPECT_EQ(printed, std::string(kProjectPrompt));
  }
}

TEST_F(ChooseProjectTest, PromptsShareOneReader) {
  // Answers typed ahead in one go reach the questions in order.
  FakeStdin in("sim\n" + project + "\ns\n");
  LineReader reader(in.fd());
  std::ostringstream out;
  EXPECT_TRUE(acceptTerms(CancelToken(), kTerminal, reader, out));
  auto got = chooseProject(CancelToken(), kTerminal, reader, out, env);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Project, project);
  EXPECT_TRUE(got->Build);
}

// A stand-in for zenity on the search path: it logs its arguments, prints
// the folder given for file selections and exits with the given statuses.
class DialogQuestionsTest : public ChooseProjectTest {
 protected:
  void SetUp() override {
    ChooseProjectTest::SetUp();
    const char* path = std::getenv("PATH");
    savedPath = path ? path : "";
    std::filesystem::create_directories(base + "/bin");
    log = base + "/log";
    std::string newPath = base + "/bin:" + savedPath;
    ::setenv("PATH", newPath.c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", savedPath.c_str(), 1); }

  void fakeZenity(const std::string& folder, int pickStatus,
                  int questionStatus) {
    writeFile(base + "/bin/zenity",
              "#!/bin/sh\n"
              "printf '%s\\n' \"$1 $2\" >> '" +
                  log +
                  "'\n"
                  "case \"$1\" in\n"
                  "  --file-selection) printf '%s\\n' '" +
                  folder + "'; exit " + std::to_string(pickStatus) +
                  ";;\n"
                  "  --question) exit " +
                  std::to_string(questionStatus) +
                  ";;\n"
                  "esac\n"
                  "exit 0\n",
              0755);
  }

  std::string savedPath, log;
  desktop gui{"zenity"};
};

TEST_F(DialogQuestionsTest, TermsDialogAnswersTheTerms) {
  FakeStdin in("sim\n");
  LineReader reader(in.fd());
  std::ostringstream out;
  fakeZenity("", 0, 0);
  EXPECT_TRUE(acceptTerms(CancelToken(), gui, reader, out));
  fakeZenity("", 0, 1);
  // The terminal's "sim" is not read while dialogs are in use.
  EXPECT_FALSE(acceptTerms(CancelToken(), gui, reader, out));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(readFile(log),
            "--question --title=Termo de uso\n"
            "--question --title=Termo de uso\n");
}

TEST_F(DialogQuestionsTest, FolderThenBuildQuestion) {
  struct Case {
    const char* name;
    std::string folder;
    int pick, question;
    std::optional<preferences> want;  // nullopt: an error
    std::string log;
  } cases[] = {
      {"chosen, build yes", project + "/", 0, 0,
       preferences{project, true, 0, false, std::nullopt, ""},
       "--file-selection --directory\n--question --title=Nuvra\n"},
      {"chosen, build no", project, 0, 1,
       preferences{project, false, 0, false, std::nullopt, ""},
       "--file-selection --directory\n--question --title=Nuvra\n"},
      {"cancelled", project, 1, 0, preferences{},
       "--file-selection --directory\n"},
      {"empty answer", "", 0, 0, preferences{},
       "--file-selection --directory\n"},
      {"home refused", home, 0, 0, std::nullopt,
       "--file-selection --directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log);
    fakeZenity(c.folder, c.pick, c.question);
    FakeStdin in("");
    LineReader reader(in.fd());
    std::ostringstream out;
    auto got = chooseProject(CancelToken(), gui, reader, out, env);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().is(errNotProjectFolder));
    }
    EXPECT_EQ(readFile(log), c.log);
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace nuvra
