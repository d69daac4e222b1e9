#include "app/status_report.h"

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "app/connection_status.h"
#include "background/autostart.h"
#include "background/lock.h"
#include "central/state_file.h"
#include "core/files.h"
#include "core/unicode.h"
#include "opencode/opencode.h"
#include "opencode/settings.h"
#include "setup/preferences.h"

namespace nuvra {
namespace {

std::string localTime(std::int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  if (::localtime_r(&t, &tm) == nullptr) return "?";
  char buf[64];
  std::size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return std::string(buf, n);
}

std::string octal(mode_t perm) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(perm));
  return buf;
}

class Report {
 public:
  void line(std::string_view label, std::string_view value) {
    text_.append(label).append(": ").append(value).push_back('\n');
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Which of the state file's checks fails, named for a person; empty when
// the status and content pass.
std::string stateFileRule(const std::string& path, const Error& err) {
  auto st = linkStatus(path);
  if (!st) return err.text();
  if (st->kind != FileKind::kRegular) {
    return "não é um arquivo comum: " + err.text();
  }
  if (st->size > kStateFileMax) {
    return "tamanho " + std::to_string(st->size) + " bytes, acima de " +
           std::to_string(kStateFileMax) + ": " + err.text();
  }
  if ((st->perm & 077) != 0) {
    return "modo " + octal(st->perm) + ", aberto a grupo ou outros: " +
           err.text();
  }
  if (err.is(errStateInvalid)) return "conteúdo inválido: " + err.text();
  return err.text();
}

}  // namespace

statusReport reportStatus(const Launch& launch, const statusEnv& env) {
  Report r;
  r.line("Versão", kVersionLine);
  r.line("Pasta de configuração", launch.nuvraDir);

  // Pairing and the state file's checks, as the loop applies them.
  bool paired = false;
  auto stored = loadEnrollment(launch.statePath);
  if (!stored) {
    r.line("Pareado", "não (o arquivo de estado foi recusado)");
    r.line("Arquivo de estado", launch.statePath + " recusado: " +
                                    stateFileRule(launch.statePath,
                                                  stored.error()));
  } else if (!*stored) {
    r.line("Pareado", "não");
    r.line("Arquivo de estado", launch.statePath + " ausente");
  } else {
    paired = true;
    r.line("Pareado", "sim, máquina " + (*stored)->ID);
    r.line("Arquivo de estado", launch.statePath + " aprovado");
  }

  // The running connector and the last state it reached. A status file
  // written by another process than the lock's holder is stale.
  // Where the system does not name the lock's holder, the status file's
  // writer does, when it is alive.
  std::optional<int> holder;
  std::optional<connectionStatus> last =
      readConnectionStatus(launch.statusPath);
  std::optional<int> claimed;
  if (last && last->Pid > 0 && last->Pid <= INT32_MAX) {
    claimed = static_cast<int>(last->Pid);
  }
  auto held = lockHolder(launch.nuvraDir, claimed);
  if (!held) {
    r.line("Conector rodando", "desconhecido (" + held.error().text() + ")");
  } else if (!*held) {
    r.line("Conector rodando", "não");
  } else if (**held == 0) {
    r.line("Conector rodando", "sim, processo desconhecido");
  } else {
    holder = **held;
    std::string since = "desde quando, desconhecido";
    if (last && last->Pid == *holder && last->Started > 0) {
      since = "desde " + localTime(last->Started);
    }
    r.line("Conector rodando",
           "sim, processo " + std::to_string(*holder) + ", " + since);
  }
  bool online = false;
  if (last && holder && last->Pid == *holder) {
    if (last->State == kStateOnline) {
      online = true;
      r.line("Conexão", "online desde " + localTime(last->Since));
    } else if (last->State == kStateOffline) {
      r.line("Conexão", "offline desde " + localTime(last->Since) + ": " +
                            last->Error);
    } else if (last->State == kStateRevoked) {
      r.line("Conexão", "revogado em " + localTime(last->Since));
    } else {
      r.line("Conexão", "desconhecido");
    }
  } else if (last && held && !*held && last->State == kStateRevoked) {
    // The connector that was revoked ends there; the fact stays worth
    // telling until another one runs.
    r.line("Conexão", "revogado em " + localTime(last->Since));
  } else {
    r.line("Conexão", "desconhecido");
  }

  // The stored set-up, as a guided start would use it.
  preferences prefs = loadPreferences(launch.configPath);
  std::string root = !launch.workspace.empty() ? launch.workspace
                                               : prefs.Project;
  bool build = (!launch.workspace.empty() || launch.build) ? launch.build
                                                         : prefs.Build;
  r.line("Projeto compartilhado", root.empty() ? "nenhum escolhido" : root);
  r.line("Construir", build ? "ligado" : "desligado");
  std::string entry = systemStartupForm() == startupForm::launchAgent
                          ? startupFile(homeDir(processEnv).value_or(""))
                          : desktopStartupFile(launch.dir);
  auto entryStatus = linkStatus(entry);
  if (entryStatus && entryStatus->kind == FileKind::kRegular) {
    r.line("Iniciar ao entrar no computador", "ligado, " + entry);
  } else {
    r.line("Iniciar ao entrar no computador", "desligado");
  }

  // OpenCode: the executable a start would use, its version, and whether
  // a server answers where start-up would look.
  project p;
  p.root = root;
  p.executable = prefs.OpenCode;
  p.clients = env.openCode;
  const openCodeOptions& opts = env.openCode->options();
  p.password = localPassword(opts);
  std::optional<std::string> exe = chooseExecutable(p);
  if (!exe) {
    r.line("OpenCode", "não encontrado");
  } else {
    auto ran = runOpenCodeCommand(env.ctx, *exe, openCodeVersionArgs(),
                                  opts.versionDeadline);
    std::string version;
    if (ran && ran->status.success()) version = std::string(trimSpace(ran->out));
    r.line("OpenCode", *exe + ", versão " +
                           (version.empty() ? "desconhecida" : version));
  }
  CancelToken probe = env.ctx.withTimeout(env.probeDeadline);
  p.endpoint = resolveEndpoint(probe, exe, opts);
  serviceState state = p.serviceStatus(probe);
  probe.cancel();
  if (state.ready) {
    r.line("Servidor do OpenCode", "responde em " + p.endpoint);
  } else if (state.occupied) {
    r.line("Servidor do OpenCode",
           "algo responde em " + p.endpoint +
               ", mas não como um OpenCode pronto com a senha conhecida");
  } else {
    r.line("Servidor do OpenCode", "não responde em " + p.endpoint);
  }

  // The agent host a start would run.
  if (launch.hostScript.empty()) {
    r.line("Serviço de agente", "nenhum (não configurado)");
  } else if (!isAbsPath(launch.hostScript)) {
    r.line("Serviço de agente", "nenhum (" + launch.hostScript +
                                    " não é um caminho absoluto)");
  } else if (auto script = resolvePath(launch.hostScript); !script) {
    r.line("Serviço de agente",
           "nenhum (" + launch.hostScript + " não encontrado)");
  } else {
    agentHost host(launch.hostScript, "", env.agent);
    auto python = host.interpreter(p, *script);
    if (!python) {
      r.line("Serviço de agente",
             *script + ", sem interpretador (" + python.error().text() + ")");
    } else {
      r.line("Serviço de agente", *script + " com " + *python);
    }
  }

  statusReport out;
  out.status = paired && holder && online ? kStatusReady : kStatusNotReady;
  out.text = r.take();
  return out;
}

}  // namespace nuvra
