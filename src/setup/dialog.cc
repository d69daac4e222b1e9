#include "setup/dialog.h"

#include <string>
#include <utility>

#include "core/process.h"

namespace nuvra {
namespace {

// AppleScript dialogs take the message as their first run argument, so no
// quote or backslash in it can change the script.
constexpr std::string_view kMacTerms =
    "on run argv\n"
    "display dialog (item 1 of argv) with title \"Nuvra\" buttons "
    "{\"Cancelar\", \"Aceitar\"} default button \"Cancelar\" cancel button "
    "\"Cancelar\"\n"
    "end run";
constexpr std::string_view kMacConfirm =
    "on run argv\n"
    "display dialog (item 1 of argv) with title \"Nuvra\" buttons "
    "{\"Não\", \"Sim\"} default button \"Não\" cancel button \"Não\" with "
    "icon caution\n"
    "end run";
constexpr std::string_view kMacInfo =
    "on run argv\n"
    "display dialog (item 1 of argv) with title \"Nuvra\" buttons {\"OK\"} "
    "default button \"OK\"\n"
    "end run";
constexpr std::string_view kMacBinary =
    "POSIX path of (choose file with prompt \"Localize o executável opencode "
    "instalado\")";
constexpr std::string_view kMacFolder =
    "POSIX path of (choose folder with prompt \"Escolha o projeto que deseja "
    "compartilhar\")";

// PowerShell scripts read the message from $env:NUVRA_DIALOG.
constexpr std::string_view kWinTerms =
    "Add-Type -AssemblyName System.Windows.Forms\n"
    "$f=New-Object System.Windows.Forms.Form\n"
    "$f.Text='Termo de uso — Nuvra'; $f.Width=570; $f.Height=410; "
    "$f.StartPosition='CenterScreen'\n"
    "$t=New-Object System.Windows.Forms.TextBox\n"
    "$t.Multiline=$true; $t.ReadOnly=$true; $t.ScrollBars='Vertical'; "
    "$t.Dock='Fill'; $t.Text=$env:NUVRA_DIALOG\n"
    "$p=New-Object System.Windows.Forms.FlowLayoutPanel\n"
    "$p.Dock='Bottom'; $p.Height=52; $p.FlowDirection='RightToLeft'\n"
    "$no=New-Object System.Windows.Forms.Button; $no.Text='Cancelar'; "
    "$no.DialogResult='Cancel'; $no.Width=100\n"
    "$yes=New-Object System.Windows.Forms.Button; $yes.Text='Aceitar'; "
    "$yes.DialogResult='OK'; $yes.Width=100\n"
    "$p.Controls.Add($no); $p.Controls.Add($yes); $f.Controls.Add($t); "
    "$f.Controls.Add($p); $f.CancelButton=$no\n"
    "if($f.ShowDialog() -ne 'OK'){exit 1}";
constexpr std::string_view kWinConfirm =
    "Add-Type -AssemblyName System.Windows.Forms; "
    "if([System.Windows.Forms.MessageBox]::Show($env:NUVRA_DIALOG,'Nuvra',"
    "'YesNo','Warning','Button2') -ne 'Yes'){exit 1}";
constexpr std::string_view kWinBinary =
    "Add-Type -AssemblyName System.Windows.Forms; "
    "$d=New-Object System.Windows.Forms.OpenFileDialog; "
    "$d.Title='Localize o opencode.exe instalado'; "
    "$d.Filter='OpenCode (opencode.exe)|opencode.exe'; "
    "if($d.ShowDialog() -ne 'OK'){exit 1}; "
    "[Console]::OutputEncoding=[Text.Encoding]::UTF8; Write-Output $d.FileName";
constexpr std::string_view kWinFolder =
    "Add-Type -AssemblyName System.Windows.Forms; "
    "$d=New-Object System.Windows.Forms.FolderBrowserDialog; "
    "$d.Description='Escolha o projeto que deseja compartilhar'; "
    "if($d.ShowDialog() -ne 'OK'){exit 1}; "
    "[Console]::OutputEncoding=[Text.Encoding]::UTF8; "
    "Write-Output $d.SelectedPath";
constexpr std::string_view kWinInfo =
    "Add-Type -AssemblyName System.Windows.Forms; "
    "[void][System.Windows.Forms.MessageBox]::Show($env:NUVRA_DIALOG,'Nuvra')";

std::string str(std::string_view s) { return std::string(s); }

dialogCommand macCommand(std::string_view kind, std::string_view message) {
  dialogCommand c{"/usr/bin/osascript", {}, {}};
  if (kind == "terms") {
    c.args = {"-e", str(kMacTerms), str(message)};
  } else if (kind == "confirm") {
    c.args = {"-e", str(kMacConfirm), str(message)};
  } else if (kind == "binary") {
    c.args = {"-e", str(kMacBinary)};
  } else if (kind == "folder") {
    c.args = {"-e", str(kMacFolder)};
  } else {
    c.args = {"-e", str(kMacInfo), str(message)};
  }
  return c;
}

dialogCommand zenityCommand(std::string_view kind, std::string_view message) {
  dialogCommand c{"zenity", {}, {}, true};
  std::string text = "--text=" + str(message);
  if (kind == "terms") {
    c.args = {"--question",
              "--title=Termo de uso",
              "--default-cancel",
              "--ok-label=Aceitar",
              "--cancel-label=Cancelar",
              "--no-markup",
              text};
  } else if (kind == "confirm") {
    c.args = {"--question",
              "--title=Nuvra",
              "--default-cancel",
              "--ok-label=Sim",
              "--cancel-label=Não",
              "--no-markup",
              text};
  } else if (kind == "binary") {
    c.args = {"--file-selection",
              "--title=Localize o executável opencode instalado"};
  } else if (kind == "folder") {
    c.args = {"--file-selection", "--directory",
              "--title=Escolha o projeto Nuvra"};
  } else {
    c.args = {"--info", "--title=Nuvra", "--no-markup", text};
  }
  return c;
}

dialogCommand kdialogCommand(std::string_view kind, std::string_view message) {
  dialogCommand c{"kdialog", {}, {}, true};
  if (kind == "terms" || kind == "confirm") {
    c.args = {"--warningyesno", str(message), "--title", "Nuvra"};
  } else if (kind == "binary") {
    c.args = {"--getopenfilename", "", "*"};
  } else if (kind == "folder") {
    c.args = {"--getexistingdirectory", ""};
  } else {
    c.args = {"--msgbox", str(message), "--title", "Nuvra"};
  }
  return c;
}

dialogCommand windowsCommand(std::string_view kind, std::string_view message) {
  std::string_view script = kWinInfo;
  if (kind == "terms") {
    script = kWinTerms;
  } else if (kind == "confirm") {
    script = kWinConfirm;
  } else if (kind == "binary") {
    script = kWinBinary;
  } else if (kind == "folder") {
    script = kWinFolder;
  }
  return dialogCommand{
      "powershell.exe",
      {"-NoProfile", "-NonInteractive", "-STA", "-Command", str(script)},
      {"NUVRA_DIALOG=" + str(message)}};
}

}  // namespace

std::optional<dialogCommand> dialogCommandFor(std::string_view backend,
                                              std::string_view kind,
                                              std::string_view message) {
  if (backend == "mac") return macCommand(kind, message);
  if (backend == "zenity") return zenityCommand(kind, message);
  if (backend == "kdialog") return kdialogCommand(kind, message);
  if (backend == "windows") return windowsCommand(kind, message);
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> utf8LocaleEntry(
    const EnvLookup& env) {
  constexpr std::string_view kUtf8 = "C.UTF-8";
  std::optional<std::string> all = env("LC_ALL");
  const bool allSet = all && !all->empty();
  std::string inherited;
  for (std::string_view name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    std::optional<std::string> v = env(name);
    if (v && !v->empty()) {
      inherited = *v;
      break;
    }
  }
  if (isUtf8Locale(inherited)) return std::nullopt;
  return std::pair<std::string, std::string>(allSet ? "LC_ALL" : "LC_CTYPE",
                                             std::string(kUtf8));
}

dialogAnswer runDialog(const CancelToken& ctx, const dialogCommand& cmd) {
  ProcessSpec spec;
  if (cmd.program.find('/') != std::string::npos) {
    spec.program = cmd.program;
  } else {
    auto found = lookPath(cmd.program);
    if (!found) return {};
    spec.program = *found;
  }
  spec.argv0 = cmd.program;
  spec.args = cmd.args;
  if (cmd.utf8Arguments) {
    if (auto entry = utf8LocaleEntry(processEnv)) spec.env.push_back(*entry);
  }
  for (const std::string& entry : cmd.env) {
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    spec.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  // A dialog program must never read the terminal's answers, and its
  // warnings are no business of the user's terminal.
  spec.in = Stdio::kNull;
  spec.out = Stdio::kCapture;
  spec.err = Stdio::kNull;
  spec.cancel = ctx;
  auto result = run(spec, ctx);
  if (!result) return {};
  return {dialogText(std::move(result->out)), result->status.success()};
}

bool desktop::enabled() const {
  return dialogCommandFor(kind, "info", "").has_value();
}

dialogAnswer desktop::dialog(const CancelToken& ctx, std::string_view kind,
                             std::string_view message) const {
  auto cmd = dialogCommandFor(this->kind, kind, message);
  if (!cmd) return {};
  return runDialog(ctx, *cmd);
}

std::string dialogText(std::string output) {
  if (!output.empty() && output.back() == '\n') output.pop_back();
  if (!output.empty() && output.back() == '\r') output.pop_back();
  return output;
}

}  // namespace nuvra
