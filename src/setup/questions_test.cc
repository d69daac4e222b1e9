/*
 * Runs the set-up questions against real descriptors and processes: pipes play standard input, and
 * a shell script named zenity plays the dialog program. The terminal tests compare the whole
 * printed text, so a question too many or too few is noticed, and the dialog tests read the
 * script's log for the same reason. The cancellation tests put a prompt on another thread, wait
 * until its text is out and then end the token. Fixtures build on each other: the dialog tests
 * reuse the folders and the HOME lookup of the project tests.
 */
#include "setup/questions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "core/files.h"
#include "core/owned_fd.h"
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
  // Writes the whole text before anyone reads, so it must fit into the pipe's buffer or the write
  // would block. The write end is closed at once, which is what makes the reader meet the end of
  // input after the text.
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
  // The descriptor stays open until here, so a FakeStdin is declared before the LineReader that
  // uses its number and is destroyed after it.
  ~FakeStdin() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The lookup keeps its own copy of home and reports every other variable as unset, so the real
// environment cannot influence projectPath.
EnvLookup homeIs(std::string home) {
  return [home](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home;
    return std::nullopt;
  };
}

// An empty backend name leaves dialogs off, which sends the questions to the terminal.
const desktop kTerminal{""};

// Covers the trimming as well as the words: "  sim \t\n" and "s\r\n" are accepted, and so is "s"
// without a line break. In "\nsim\n" the first line is the answer, an empty one, and the "sim"
// after it does not count.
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
    auto got = acceptTerms(CancelToken(), kTerminal, reader, out);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.yes);
    EXPECT_EQ(out.str(), "\n" + std::string(kTermsText) + " [s/N] ");
  }
}

TEST(AcceptTermsTest, FailedReadAnswersWhatWasTyped) {
  // "sim" was typed, then the terminal went away: its descriptor now names
  // a folder, so the next read fails (EISDIR) as a hung-up terminal's does.
  auto pipe = makePipe();
  ASSERT_TRUE(pipe);
  OwnedFd folder(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  ASSERT_TRUE(writeAll(pipe->write.get(), "sim"));
  LineReader reader(pipe->read.get());
  // No line break was written, so the reader cannot complete a line and the wait ends with the 30
  // ms token. The typed text has to survive that failed call.
  ASSERT_FALSE(reader.readLine(CancelToken().withTimeout(
      std::chrono::milliseconds(30))));  // "sim" is now read and pending
  // dup2 makes the same descriptor number refer to the folder. The reader goes on using that
  // number and meets the failure on its next read, while it still holds "sim".
  ASSERT_EQ(dup2(folder.get(), pipe->read.get()), pipe->read.get());
  std::ostringstream out;
  auto got = acceptTerms(CancelToken(), kTerminal, reader, out);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(*got);
  // A failure with nothing typed is an empty answer: declined.
  got = acceptTerms(CancelToken(), kTerminal, reader, out);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_FALSE(*got);
}

TEST(ConfirmOnTerminalTest, WritesTheQuestionAndTakesSOrSim) {
  struct Case {
    const char* input;
    bool yes;
  } cases[] = {{"s\n", true}, {" Sim \n", true}, {"n\n", false},
               {"\n", false}, {"", false},       {"sim sim\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    FakeStdin in(c.input);
    LineReader reader(in.fd());
    std::ostringstream out;
    // The question has line breaks of its own, to show that it is printed unchanged between the
    // leading line break and " [s/N] ".
    auto got =
        confirmOnTerminal(CancelToken(), reader, out, "Iniciar?\n\nSim?");
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.yes);
    EXPECT_EQ(out.str(), "\nIniciar?\n\nSim? [s/N] ");
  }
}

// An output whose text a test can wait for while another thread writes it.
class WatchedOutput : public std::streambuf {
 public:
  // Compares the whole text and not its end, so surplus output makes the wait time out. The
  // condition is tested under the lock before sleeping, so text written before the call is not
  // missed.
  bool waitFor(const std::string& text, std::chrono::seconds within) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, within, [&] { return text_ == text; });
  }
  // Returns a copy taken under the lock, since the prompt's thread may still be writing.
  std::string text() {
    std::lock_guard l(mu_);
    return text_;
  }

 protected:
  // The buffer never sets up a put area, so single characters arrive here. They go on to xsputn,
  // which keeps the locking and the wake-up in one place. For eof there is nothing to store, and 0
  // reports success because it is not eof.
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    char ch = static_cast<char>(c);
    xsputn(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      // The inner block ends the lock before notify_all, so that a woken waiter need not block on
      // the mutex straight away.
      std::lock_guard l(mu_);
      text_.append(s, static_cast<std::size_t>(n));
    }
    cv_.notify_all();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// A terminal question, asked with the given token, reader and output; its
// answer reduced to success or the error.
using Ask =
    std::function<Status(const CancelToken&, LineReader&, std::ostream&)>;

struct TerminalPrompt {
  const char* name;
  Ask ask;
  std::string typedBefore;  // lines answered before the waiting prompt
  std::string printed;      // everything written once it waits
};

// Lists the points at which a terminal run can be waiting for input. The functions capture by
// value, so they do not depend on the arguments once the list is returned.
std::vector<TerminalPrompt> terminalPrompts(const std::string& project,
                                            const EnvLookup& env) {
  // Fits a Result of any value type into Status by dropping the value. A declined question
  // therefore counts as success; only an error, such as the token's, comes through.
  auto value = [](auto r) -> Status {
    if (!r) return fail(r.error());
    return {};
  };
  const std::string terms = "\n" + std::string(kTermsText) + " [s/N] ";
  return {
      {"terms",
       [=](const CancelToken& ctx, LineReader& r, std::ostream& out) {
         return value(acceptTerms(ctx, kTerminal, r, out));
       },
       "", terms},
      {"start at login",
       [=](const CancelToken& ctx, LineReader& r, std::ostream& out) {
         return value(confirmOnTerminal(ctx, r, out, "Iniciar?"));
       },
       "", "\nIniciar? [s/N] "},
      {"project path",
       [=](const CancelToken& ctx, LineReader& r, std::ostream& out) {
         return value(chooseProject(ctx, kTerminal, r, out, env));
       },
       "", std::string(kProjectPrompt)},
      {"build question",
       [=](const CancelToken& ctx, LineReader& r, std::ostream& out) {
         // The same call as for the project path. The path typed before it answers the first
         // prompt, so this one is left waiting at the build question.
         return value(chooseProject(ctx, kTerminal, r, out, env));
       },
       project + "\n",
       std::string(kProjectPrompt) + std::string(kBuildQuestion) + " [s/N] "},
  };
}

class PromptCancellationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = *resolvePath(dir.path().string());
    // One level below the home folder, because projectPath refuses the home folder itself.
    project = base + "/home/app";
    std::filesystem::create_directories(project);
    env = homeIs(base + "/home");
  }
  ScopedTempDir dir;
  std::string project;
  EnvLookup env;
};

TEST_F(PromptCancellationTest, WaitingPromptEndsWithTheToken) {
  for (const TerminalPrompt& p : terminalPrompts(project, env)) {
    SCOPED_TRACE(p.name);
    // Standard input stays open and gets nothing more: only the token can
    // end the wait.
    auto pipe = makePipe();
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(writeAll(pipe->write.get(), p.typedBefore));
    LineReader reader(pipe->read.get());
    WatchedOutput watched;
    std::ostream out(&watched);
    CancelToken run;
    // The future of std::async waits for its task when it is destroyed, so the task has to end
    // within this round. The pipe, reader, output and token it refers to are declared earlier and
    // outlive it.
    auto asked =
        std::async(std::launch::async, [&] { return p.ask(run, reader, out); });
    // Cancelling before the prompt is out would test the other path, in which an ended token
    // prints nothing. The exact text shows which question has been reached.
    ASSERT_TRUE(watched.waitFor(p.printed, std::chrono::seconds(10)))
        << watched.text();
    run.cancel();
    bool ended =
        asked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // A prompt that ignores the token would wait for ever: end its input.
    if (!ended) pipe->write.reset();
    EXPECT_TRUE(ended);
    Status st = asked.get();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(errCancelled)) << st.error().text();
    // Still the same text as before the cancel: the prompt ended without another word.
    EXPECT_EQ(watched.text(), p.printed);
  }
}

TEST_F(PromptCancellationTest, EndedTokenAsksNothing) {
  for (const TerminalPrompt& p : terminalPrompts(project, env)) {
    SCOPED_TRACE(p.name);
    // Answers typed ahead are neither read nor taken.
    FakeStdin in(p.typedBefore + "sim\ns\n");
    LineReader reader(in.fd());
    std::ostringstream out;
    CancelToken run;
    run.cancel();
    Status st = p.ask(run, reader, out);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(errCancelled)) << st.error().text();
    EXPECT_EQ(out.str(), "");
    // Reads from the same reader to see what the question left behind. The first line must still
    // be there: "sim" where nothing was typed before, otherwise the project path.
    auto next = reader.readLine();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, p.typedBefore.empty() ? "sim" : project);
  }
}

class ChooseProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // chooseProject returns canonical paths. With the temporary folder resolved first, expected
    // and returned paths compare equal even if that folder is reached through a link.
    base = *resolvePath(dir.path().string());
    home = base + "/home";
    // The blank in the name checks that a pasted path is taken as a whole line and not cut at
    // white space.
    project = home + "/Meu Projeto";
    std::filesystem::create_directories(project);
    env = homeIs(home);
  }

  // Runs one terminal session with a token that does not end. The input is the complete typing for
  // both prompts; printed may be null when the output does not matter.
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

// For the mixed quotes, readAnswer first trims the white space and stripQuotes then removes both
// kinds of quote, which leaves the bare path. The input ends there, so the build question gets an
// empty answer and Build stays false. The link case expects the folder the link points to.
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
    // Only two fields are set, so the comparison also proves that Terms, Managed, AutoStart and
    // OpenCode stay at zero.
    preferences want;
    want.Project = c.root;
    want.Build = c.build;
    EXPECT_EQ(*got, want);
    EXPECT_EQ(printed, std::string(kProjectPrompt) +
                           std::string(kBuildQuestion) + " [s/N] ");
  }
}

TEST_F(ChooseProjectTest, EnterAloneChoosesTheManagedWorkspace) {
  // The inputs become empty at different points: blanks are trimmed by readAnswer, a pair of
  // quotes is removed by stripQuotes, and "" is the end of input.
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
    // True when the error is errNotProjectFolder. A missing path fails too, but with a different
    // error.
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
    // The "s" typed ahead is not asked for: the folder is refused before the build question is
    // printed.
    EXPECT_EQ(printed, std::string(kProjectPrompt));
  }
}

TEST_F(ChooseProjectTest, PromptsShareOneReader) {
  // Answers typed ahead in one go reach the questions in order.
  FakeStdin in("sim\n" + project + "\ns\n");
  LineReader reader(in.fd());
  std::ostringstream out;
  auto terms = acceptTerms(CancelToken(), kTerminal, reader, out);
  ASSERT_TRUE(terms.has_value());
  EXPECT_TRUE(*terms);
  // Must be the same reader as above: text it had already buffered would be lost to a second
  // reader on the same descriptor.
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
    // Has to come first, since base is empty until the parent fixture has set it.
    ChooseProjectTest::SetUp();
    const char* path = std::getenv("PATH");
    savedPath = path ? path : "";
    std::filesystem::create_directories(base + "/bin");
    log = base + "/log";
    // The fake's folder goes first, so it is found before an installed zenity. The rest of the
    // path stays, because one of the scripts runs sleep.
    std::string newPath = base + "/bin:" + savedPath;
    ::setenv("PATH", newPath.c_str(), 1);
  }
  // The environment belongs to the whole process; without this, later tests would search a folder
  // that is gone.
  void TearDown() override { ::setenv("PATH", savedPath.c_str(), 1); }

  // Each call replaces the script, while its log keeps growing. An exit status of 0 stands for
  // accepted and 1 for declined or cancelled. Both folder and log are put between single quotes in
  // the script, so blanks are fine but a single quote in either would break it.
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
  auto accepted = acceptTerms(CancelToken(), gui, reader, out);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(*accepted);
  // Only the question's status changes from 0 to 1, so the different answer comes from the
  // dialog's exit status.
  fakeZenity("", 0, 1);
  // The terminal's "sim" is not read while dialogs are in use.
  auto declined = acceptTerms(CancelToken(), gui, reader, out);
  ASSERT_TRUE(declined.has_value());
  EXPECT_FALSE(*declined);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(readFile(log),
            "--question --title=Termo de uso\n"
            "--question --title=Termo de uso\n");
}

// In the cancelled case the script still prints a folder but exits with 1, so the status must win
// over the text. The empty answer is the reverse: status 0 with no folder, which is no choice
// either. In both cases, and for the refused home folder, the log shows that no build question
// followed.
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
    // The script appends, so the log is removed to keep the lines of one case out of the next.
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
    // Standard input is at its end and nothing is printed, so the answers can only have come from
    // the dialogs.
    EXPECT_EQ(out.str(), "");
  }
}

// The script logs its first argument and then becomes sleep through exec. It stays a single
// process, so killing it leaves no sleeping child behind.
TEST_F(DialogQuestionsTest, DialogClosedByTheTokenIsNoAnswer) {
  // Every dialog stays open until it is killed.
  writeFile(
      base + "/bin/zenity",
      "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log + "'\nexec sleep 30\n",
      0755);
  struct Case {
    const char* name;
    std::function<Status(const CancelToken&)> ask;
  } cases[] = {
      {"terms",
       [&](const CancelToken& ctx) -> Status {
         // Has an accepting answer ready: a fall back to the terminal would succeed and fail the
         // test, which expects an error.
         FakeStdin in("sim\n");
         LineReader reader(in.fd());
         std::ostringstream out;
         auto got = acceptTerms(ctx, gui, reader, out);
         if (!got) return fail(got.error());
         return {};
       }},
      {"folder",
       [&](const CancelToken& ctx) -> Status {
         FakeStdin in("");
         LineReader reader(in.fd());
         std::ostringstream out;
         auto got = chooseProject(ctx, gui, reader, out, env);
         if (!got) return fail(got.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    Status st =
        c.ask(CancelToken().withTimeout(std::chrono::milliseconds(300)));
    // The limit of 10 s lies well below the script's 30 s sleep, so it holds only if the 300 ms
    // deadline closed the dialog.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::seconds(10));
    ASSERT_FALSE(st.has_value());
    // The timeout must be told apart from a cancel: errDeadline here, errCancelled for the token
    // that is cancelled by hand below.
    EXPECT_TRUE(st.error().is(errDeadline)) << st.error().text();

    // A token that ended before shows no dialog at all.
    std::filesystem::remove(log);
    CancelToken ended;
    ended.cancel();
    st = c.ask(ended);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(errCancelled)) << st.error().text();
    // The script logs before it sleeps, so an empty log means that no dialog was started.
    EXPECT_EQ(readFile(log), "");
  }
}

}  // namespace
}  // namespace nuvra
