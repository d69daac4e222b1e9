#!/usr/bin/env python3
"""Helpers of scripts/demo.sh (Python 3 standard library only).

  demo.py seed PROJECT
      prints the OpenCode stand-in's state file: a few conversations made in
      OpenCode itself, in the shared project PROJECT.

  demo.py auto --app URL [--token-file FILE] --project PROJECT -- COMMAND...
      runs COMMAND (the connector, in a fresh demo HOME, with this
      program's own environment) and plays both the
      person at its terminal and the phone app: answers the first-run
      questions, confirms the pairing code through the local central's app
      API (with the app token that FILE holds, or that URL's "#t=" gives), runs "list", "models", "create" (plan), "prompt" and "messages",
      prints the transcript, starts an agent task with "agent-run" and reads
      it with "agent-task" until it is done, revokes the computer and checks
      that the connector ends with "acesso revogado; execute novamente para
      parear". One line per step; exit status 0 only when every step gave
      the expected answer, 1 (with the failing step) otherwise. Every wait
      is bounded.
"""

import argparse
import codecs
import contextlib
import json
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

# --- seed ---------------------------------------------------------------------

# The conversations that seed() makes.
SEEDED = ("ses_demoreadme0000000000001", "ses_demoplano00000000000001")


def seed(project):
    """The stand-in's state: conversations made in OpenCode on the computer,
    which the phone app may read but not write to."""
    now = int(time.time() * 1000)
    hour = 3600 * 1000
    model = {"id": "longcat-2.5-free", "providerID": "opencode"}

    def session(sid, title, agent, created, messages):
        return {
            "id": sid,
            "title": title,
            "agent": agent,
            "location": {"directory": project},
            "model": model,
            "time": {"created": created, "updated": created + 60000},
            "messages": messages,
        }

    def user(mid, text, at):
        return {"id": mid, "type": "user", "text": text,
                "time": {"created": at, "completed": at}}

    def reply(mid, agent, text, at, took):
        return {"id": mid, "type": "assistant", "outcome": "completed",
                "agent": agent, "model": model,
                "time": {"created": at, "completed": at + took},
                "content": [{"type": "text", "text": text}]}

    t1, t2 = now - 26 * hour, now - 3 * hour
    return {"sessions": [
        session(SEEDED[0], "Revisar o README", "build",
                t1, [
                    user("msg_demo_1", "Revise o README e diga o que falta.",
                         t1),
                    reply("msg_demo_2", "build",
                          "Faltam os passos para rodar os testes e um "
                          "exemplo de configuração.", t1 + 1000, 8400),
                ]),
        session(SEEDED[1], "Plano: cache das respostas",
                "plan", t2, [
                    user("msg_demo_3",
                         "Planeje um cache para as respostas da API.", t2),
                    reply("msg_demo_4", "plan",
                          "1. Medir quais rotas se repetem. 2. Guardar por "
                          "5 minutos, com chave pela rota e pelos "
                          "parâmetros. 3. Invalidar ao gravar.",
                          t2 + 1000, 12700),
                ]),
    ]}


# --- auto ---------------------------------------------------------------------

TERMS_PROMPT = "Aceitar e configurar? [s/N] "
AUTOSTART_PROMPT = "desativar na configuração do conector. [s/N] "
CODE_LINE = re.compile(r"Seu código: ([0-9A-Z]{4}-[0-9A-Z]{4})")
ONLINE_LINE = "Computador online na sua conta Nuvra."
REVOKED_LINE = "Nuvra: acesso revogado; execute novamente para parear\n"
REPLY_PREFIX = "Stand-in reply to: "
# The agent's task states as the page names them.
TASK_STATES = {"queued": "na fila", "running": "em execução",
               "done": "concluída", "failed": "falhou",
               "cancelled": "cancelada", "interrupted": "interrompida"}
# How long a job may wait to be taken, as the page's: the central then
# withdraws it, so that a job given up on never runs later.
TAKE_WITHIN_MS = 20000

# A job travels to the connector at its next poll (every few seconds) and
# back; an agent task also waits for its turn and the stand-in's delay.
JOB_LIMIT = 45
QUESTION_LIMIT = 30
PAIR_LIMIT = 40
TASK_LIMIT = 90
EXIT_LIMIT = 30


class Failed(Exception):
    pass


class Stream:
    """Everything a child writes on one stream, echoed line by line with a
    prefix as it comes (unless echo is None), and waited on with a
    bound."""

    def __init__(self, pipe, prefix, echo):
        self._text = ""
        self._ended = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(
            target=self._pump, args=(pipe, prefix, echo), daemon=True)
        self._thread.start()

    def _pump(self, pipe, prefix, echo):
        pending = ""
        # A character may arrive split over two reads.
        decoder = codecs.getincrementaldecoder("utf-8")("replace")
        while True:
            chunk = pipe.read1(65536)
            if not chunk:
                break
            piece = decoder.decode(chunk)
            with self._cond:
                self._text += piece
                self._cond.notify_all()
            if echo is None:
                continue
            pending += piece
            *lines, pending = pending.split("\n")
            for line in lines:
                echo.write(prefix + line + "\n")
            echo.flush()
        if pending:
            echo.write(prefix + pending + "\n")
            echo.flush()
        pipe.close()
        with self._cond:
            self._ended = True
            self._cond.notify_all()

    def text(self):
        with self._cond:
            return self._text

    def wait_for(self, test, seconds):
        """The first non-None value of test(text), or None once the stream
        ended or the time ran out."""
        deadline = time.monotonic() + seconds
        with self._cond:
            while True:
                found = test(self._text)
                if found is not None:
                    return found
                left = deadline - time.monotonic()
                if self._ended or left <= 0:
                    return None
                self._cond.wait(left)

    def join(self, seconds):
        self._thread.join(seconds)


class App:
    """The local central's app API, as the phone app uses it. url is the
    simulator's address as the central prints it, with the app token in its
    fragment ("#t=..."), or the plain origin with token given."""

    def __init__(self, url, token=""):
        base, _, fragment = url.partition("#")
        self.origin = base.rstrip("/")
        self.token = token or urllib.parse.parse_qs(fragment).get(
            "t", [""])[0]
        # Loopback only: never through a proxy from the environment.
        self._opener = urllib.request.build_opener(
            urllib.request.ProxyHandler({}))

    def call(self, method, path, body=None, timeout=10):
        data = None
        headers = {"Authorization": f"Bearer {self.token}"}
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        req = urllib.request.Request(self.origin + path, data=data,
                                     method=method, headers=headers)
        try:
            with self._opener.open(req, timeout=timeout) as resp:
                return resp.status, json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            try:
                answer = json.loads(e.read() or b"null")
            except ValueError:
                answer = None
            return e.code, answer
        except (urllib.error.URLError, OSError, ValueError) as e:
            raise Failed(f"a central local não respondeu: {e}")

    def job(self, computer, fields, limit=JOB_LIMIT):
        """Queues a job and waits for the connector's answer: (status,
        data)."""
        deadline = time.monotonic() + limit
        wait = 20000
        status, job = self.call(
            "POST", f"/api/computers/{computer}/jobs?wait={wait}"
            f"&withdraw={TAKE_WITHIN_MS}", fields, timeout=wait / 1000 + 10)
        if status != 200:
            raise Failed(f"a central recusou o pedido ({status}): {job}")
        while job.get("state") != "done":
            if job.get("state") == "withdrawn":
                raise Failed(f"o conector não recebeu o pedido em "
                             f"{TAKE_WITHIN_MS // 1000} s; a central o "
                             f"retirou e ele não será executado")
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failed(f"sem resposta do conector em {limit} s")
            wait = max(1, min(20000, int(left * 1000)))
            status, job = self.call("GET", f"/api/jobs/{job['id']}?wait={wait}",
                                    timeout=wait / 1000 + 10)
            if status != 200:
                raise Failed(f"a central recusou a leitura ({status}): {job}")
        return job.get("status"), job.get("data")


class Run:
    def __init__(self, args):
        self.args = args
        self.app = App(args.app, read_token(args.token_file))
        self.steps = 0
        self.child = None
        self.out = self.err = None
        self.computer = None
        self.current = ""

    def ok(self, what):
        self.steps += 1
        print(f"demo: [ok] {what}", flush=True)

    # The connector as the person at its terminal meets it.
    def start(self):
        self.child = subprocess.Popen(
            self.args.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        self.out = Stream(self.child.stdout, "  conector| ", sys.stdout)
        self.err = Stream(self.child.stderr, "  conector! ", sys.stdout)

    def answer(self, prompt, line, what):
        if self.out.wait_for(lambda t: True if t.endswith(prompt) else None,
                             QUESTION_LIMIT) is None:
            raise Failed(f"{what}: a pergunta não apareceu em "
                         f"{QUESTION_LIMIT} s")
        self.child.stdin.write(line.encode())
        self.child.stdin.flush()

    def stop(self):
        if self.child is None or self.child.poll() is not None:
            return
        self.child.terminate()
        try:
            self.child.wait(10)
        except subprocess.TimeoutExpired:
            self.child.kill()
            self.child.wait()

    def job(self, fields):
        status, data = self.app.job(self.computer, fields)
        if status != 200:
            raise Failed(f"o conector respondeu {status}: {data}")
        return data

    @contextlib.contextmanager
    def step(self, name):
        """One step: its failures carry its name."""
        self.current = name
        try:
            yield
        except Failed as e:
            raise Failed(f"{name}: {e}") from None

    def steps_all(self):
        with self.step("primeira execução"):
            self.start()
            self.answer(TERMS_PROMPT, "s\n", "termos")
            # Start at login would only write an entry in the demo HOME;
            # the demo leaves it off.
            self.answer(AUTOSTART_PROMPT, "n\n", "início automático")
            self.ok("perguntas da primeira execução respondidas (termos: s, "
                    "início automático: n)")

        with self.step("pareamento"):
            code = self.out.wait_for(
                lambda t: (m := CODE_LINE.search(t)) and m.group(1),
                QUESTION_LIMIT)
            if code is None:
                raise Failed("o conector não mostrou o código")
            status, computer = self.app.call(
                "POST", "/api/pair", {"code": code, "name": "Demo automática"})
            if status != 200 or not isinstance(computer, dict):
                raise Failed(f"a central recusou o código ({status}): "
                             f"{computer}")
            self.computer = computer["id"]
            self.ok(f"código {code} confirmado pela API do app")

        with self.step("online"):
            if self.out.wait_for(lambda t: True if ONLINE_LINE in t else None,
                                 PAIR_LIMIT) is None:
                raise Failed("o conector não ficou online")
            shared = f"Projeto compartilhado: {self.args.project}\n"
            if shared not in self.out.text():
                raise Failed(f"o conector não compartilha {self.args.project}")
            self.wait_online()
            self.ok("computador online, com OpenCode, projeto e agente "
                    "persistente")

        with self.step("list"):
            listed = self.job({"work": "list"})
            ids = {s.get("id"): s for s in listed} \
                if isinstance(listed, list) else {}
            if any(s not in ids or ids[s].get("writable") for s in SEEDED):
                raise Failed(f"as conversas de exemplo não vieram como "
                             f"somente leitura: {listed}")
            self.ok(f"list: {len(listed)} conversas, as de exemplo somente "
                    f"leitura")

        with self.step("models"):
            models = self.job({"work": "models"})
            if not isinstance(models, list) or not models:
                raise Failed(f"nenhum modelo gratuito: {models}")
            model = {"id": models[0]["id"],
                     "providerID": models[0]["providerID"]}
            self.ok(f"models: {len(models)} modelos gratuitos; escolhido "
                    f"{model['providerID']}/{model['id']}")

        with self.step("create"):
            created = self.job({"work": "create", "agent": "plan",
                                "model": model})
            sid = created.get("id", "") if isinstance(created, dict) else ""
            if not sid.startswith("ses_") or \
                    created.get("agent") != "plan" or \
                    created.get("writable") is not True:
                raise Failed(f"conversa inesperada: {created}")
            self.ok(f"create: conversa {sid} (plan, editável)")

        prompt = "Liste os arquivos do projeto e proponha um plano."
        with self.step("prompt"):
            sent = self.job({"work": "prompt", "sid": sid, "text": prompt})
            if sent != {"ok": True}:
                raise Failed(f"resposta inesperada: {sent}")
            self.ok("prompt: enviado")

        with self.step("messages"):
            rows = self.job({"work": "messages", "sid": sid})
            if not isinstance(rows, list):
                raise Failed(f"resposta inesperada: {rows}")
            print_transcript(rows)
            if not any(r.get("type") == "user" and r.get("text") == prompt
                       for r in rows) or \
                not any(r.get("type") == "assistant" and
                        r.get("text") == REPLY_PREFIX + prompt and
                        r.get("outcome") == "completed" for r in rows):
                raise Failed("a transcrição não tem o pedido e a resposta "
                             "do OpenCode")
            self.ok("messages: a transcrição tem o pedido e a resposta")

        instruction = "Resuma o plano da conversa em três linhas."
        with self.step("agent-run"):
            task = self.job({"work": "agent-run", "text": instruction,
                             "agent": "plan", "key": "demo-auto-1"})
            tid = task.get("id", "") if isinstance(task, dict) else ""
            if not re.fullmatch(r"[0-9a-f]{32}", tid) or \
                    task.get("state") not in ("queued", "running"):
                raise Failed(f"tarefa inesperada: {task}")
            self.ok(f"agent-run: tarefa {tid} "
                    f"({TASK_STATES.get(task['state'], task['state'])})")

        with self.step("agent-task"):
            deadline = time.monotonic() + TASK_LIMIT
            seen = [task["state"]]
            while True:
                task = self.job({"work": "agent-task", "target": tid})
                state = task.get("state") if isinstance(task, dict) else None
                if state != seen[-1]:
                    seen.append(state)
                if state == "done":
                    break
                if state not in ("queued", "running"):
                    raise Failed(f"a tarefa terminou {state}: {task}")
                if time.monotonic() > deadline:
                    raise Failed(f"a tarefa não terminou em {TASK_LIMIT} s")
            output = task.get("output", "")
            print(f"demo: saída da tarefa: {output.strip()}", flush=True)
            if REPLY_PREFIX + instruction not in output:
                raise Failed(f"a saída não tem a resposta do OpenCode: "
                             f"{output!r}")
            self.ok(f"agent-task: {' → '.join(TASK_STATES.get(s, s) for s in seen)}, "
                    f"com a resposta do OpenCode")

        with self.step("revogação"):
            status, revoked = self.app.call(
                "POST", f"/api/computers/{self.computer}/revoke", {})
            if status != 200 or not isinstance(revoked, dict) or \
                    not revoked.get("revokedAt"):
                raise Failed(f"a central recusou ({status}): {revoked}")
            self.ok("computador revogado pela API do app")

        with self.step("fim do conector"):
            try:
                code = self.child.wait(EXIT_LIMIT)
            except subprocess.TimeoutExpired:
                raise Failed(f"o conector não terminou em {EXIT_LIMIT} s")
            self.out.join(5)
            self.err.join(5)
            if code != 1 or self.err.text() != REVOKED_LINE:
                raise Failed(f"o conector terminou com {code} e "
                             f"{self.err.text()!r}")
            self.ok("o conector terminou: acesso revogado; execute novamente "
                    "para parear")

    def wait_online(self):
        deadline = time.monotonic() + PAIR_LIMIT
        while True:
            status, answer = self.app.call("GET", "/api/computers")
            if status != 200:
                raise Failed(f"lista de computadores ({status}): {answer}")
            for c in answer.get("computers", []):
                if c.get("id") == self.computer and c.get("online") and \
                        c.get("opencode") and c.get("workspace") and \
                        c.get("persistentAgent"):
                    return
            if time.monotonic() > deadline:
                raise Failed(f"o computador não apareceu online com "
                             f"OpenCode e agente: {answer}")
            # The flags come with the heartbeat that follows the online
            # line; the central has no wait for them.
            time.sleep(0.5)


def print_transcript(rows):
    """The transcript as the page shows it: rows without text (a step that
    only ran tools) are left out."""
    print("demo: transcrição:", flush=True)
    for r in rows:
        if not isinstance(r.get("text"), str) or not r["text"].strip():
            continue
        meta = [r.get("type", "?")]
        if r.get("agent"):
            meta.append(r["agent"])
        if isinstance(r.get("model"), dict):
            meta.append(f"{r['model'].get('providerID')}/"
                        f"{r['model'].get('id')}")
        if isinstance(r.get("durationMs"), int):
            meta.append(f"{r['durationMs'] / 1000:.1f} s")
        print(f"  [{' · '.join(meta)}] {r.get('text', '')}", flush=True)


def read_token(path):
    """The app token the central keeps in its data folder; empty when there
    is no file (the calls are then refused, and the step says so)."""
    if not path:
        return ""
    try:
        with open(path, encoding="ascii") as f:
            return f.read().strip()
    except (OSError, ValueError):
        return ""


def auto(args):
    run = Run(args)

    def ended(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, ended)
    signal.signal(signal.SIGHUP, ended)
    try:
        run.steps_all()
    except Failed as e:
        print(f"demo: [FALHOU] {e}", file=sys.stderr, flush=True)
        return 1
    except Exception as e:  # an answer of an unexpected shape
        print(f"demo: [FALHOU] {run.current}: {e!r}", file=sys.stderr,
              flush=True)
        return 1
    finally:
        run.stop()
    print(f"demo: todas as {run.steps} etapas deram a resposta esperada",
          flush=True)
    return 0


def main():
    parser = argparse.ArgumentParser(prog="demo.py")
    sub = parser.add_subparsers(dest="what", required=True)
    p = sub.add_parser("seed")
    p.add_argument("project")
    p = sub.add_parser("auto")
    p.add_argument("--app", required=True)
    p.add_argument("--token-file", default="")
    p.add_argument("--project", required=True)
    p.add_argument("command", nargs="+")
    args = parser.parse_args()
    if args.what == "seed":
        json.dump(seed(args.project), sys.stdout, ensure_ascii=False,
                  indent=1)
        sys.stdout.write("\n")
        return 0
    return auto(args)


if __name__ == "__main__":
    sys.exit(main())
