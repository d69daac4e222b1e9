// Drives a real zenity on a private Xvfb display, pressing keys with
// xdotool as a user would.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/cancel.h"
#include "core/process.h"
#include "setup/dialog.h"
#include "support/fake_https.h"
#include "support/virtual_display.h"

namespace nuvra {
namespace {

using std::chrono::seconds;

// Parameterised by the backend, so the instance's name ("zenity") is part of
// every test's name and `ctest -R zenity` picks these tests.
class LiveDialogTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", GetParam(), "xdotool"}) {
      if (!lookPath(program)) {
        GTEST_SKIP() << program
                     << " is not installed; scripts/bootstrap.sh installs "
                        "the xvfb, zenity and xdotool packages";
      }
    }
    auto started = testing::VirtualDisplay::start();
    ASSERT_TRUE(started.has_value()) << started.error().text();
    display = std::move(*started);
  }

  // The environment a dialog or xdotool needs to reach the private display.
  std::vector<std::string> displayEnv() const {
    return {"DISPLAY=" + display->name(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"};
  }

  // Runs xdotool on the private display, at most 20 s.
  Result<RunResult> xdotool(std::vector<std::string> args) {
    ProcessSpec spec;
    spec.program = *lookPath("xdotool");
    spec.args = std::move(args);
    spec.env = {{"DISPLAY", display->name()}};
    spec.in = Stdio::kNull;
    spec.out = Stdio::kCapture;
    spec.err = Stdio::kCapture;
    RunOptions opts;
    opts.timeout = seconds(20);
    return run(spec, CancelToken(), opts);
  }

  // Shows a zenity dialog of `kind`, waits for its window, gives it the
  // keyboard and types `keys`. The dialog is killed after 60 s at most.
  dialogAnswer answer(const char* kind, std::vector<std::string> keys,
                      std::string_view message = "Ativar Construir neste PC?") {
    auto cmd = dialogCommandFor(GetParam(), kind, message);
    for (std::string& e : displayEnv()) cmd->env.push_back(e);
    CancelToken limit = CancelToken().withTimeout(seconds(60));
    dialogAnswer got;
    std::thread dialog([&] { got = runDialog(limit, *cmd); });

    auto found = xdotool({"search", "--sync", "--onlyvisible", "--name",
                          "^(Nuvra|Termo de uso)$"});
    std::string window;
    if (found && found->status.success()) {
      window = found->out.substr(0, found->out.find('\n'));
    }
    EXPECT_FALSE(window.empty()) << "the dialog's window never appeared";
    if (!window.empty()) {
      auto focus = xdotool({"windowfocus", "--sync", window});
      EXPECT_TRUE(focus && focus->status.success());
      std::vector<std::string> press = {"key", "--delay", "100"};
      press.insert(press.end(), keys.begin(), keys.end());
      auto typed = xdotool(press);
      EXPECT_TRUE(typed && typed->status.success());
    } else {
      limit.cancel();
    }
    dialog.join();
    // The dialog ended because of the keys, not because it was killed.
    EXPECT_FALSE(limit.done());
    return got;
  }

  std::unique_ptr<testing::VirtualDisplay> display;
};

TEST_P(LiveDialogTest, ReturnRefusesTheConfirmDialog) {
  dialogAnswer a = answer("confirm", {"Return"});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "");
}

TEST_P(LiveDialogTest, AcceptingButtonAnswersYes) {
  // Tab moves from the default "Não" to "Sim" (zenity's button order).
  dialogAnswer a = answer("confirm", {"Tab", "Return"});
  EXPECT_TRUE(a.ok);
}

TEST_P(LiveDialogTest, ReturnRefusesTheTermsDialog) {
  EXPECT_FALSE(answer("terms", {"Return"}).ok);
}

TEST_P(LiveDialogTest, EscapeClosesTheDialogAsNo) {
  EXPECT_FALSE(answer("confirm", {"Escape"}).ok);
}

// A session without LANG (nor LC_ALL or LC_CTYPE): every text of ours has
// accents, which zenity refuses outside a UTF-8 locale, so the dialog would
// end at once and read as no.
TEST_P(LiveDialogTest, AccentedTextsShowWithoutALocale) {
  testing::ScopedEnv noAll("LC_ALL", std::nullopt);
  testing::ScopedEnv noCtype("LC_CTYPE", std::nullopt);
  testing::ScopedEnv noLang("LANG", std::nullopt);
  dialogAnswer a =
      answer("confirm", {"Tab", "Return"},
             "Iniciar o Nuvra ao entrar no computador? Você pode desativar "
             "na configuração do conector.");
  EXPECT_TRUE(a.ok);
}

INSTANTIATE_TEST_SUITE_P(zenity, LiveDialogTest, ::testing::Values("zenity"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
}  // namespace nuvra
