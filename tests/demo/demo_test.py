#!/usr/bin/env python3
"""scripts/demo.sh from the outside, as a person or CI runs it.

Each run of the demo is a session of its own (as a terminal gives it), so
that `ps` shows everything it started, its children's children included;
after every run that session must be empty. Ctrl+C is played as a terminal
does it: SIGINT to the whole foreground process group.

The first run builds build-demo/ (minutes on a fresh clone); the normal
build's ctest runs this file as Demo.FromTheOutside, beside the rest of the
suite. Run it alone with
`/usr/bin/python3 -B tests/demo/demo_test.py -v`.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "scripts"))
import demo  # noqa: E402  (the demo's output reader and app API client)

DEMO = os.path.join(TOP, "scripts", "demo.sh")
PORTS = os.path.join(TOP, "build-demo", "demo", "ports")
# A run that may configure and build build-demo/ from nothing.
BUILD_LIMIT = 1500
# Up to the connector's first question once build-demo/ is built.
START_LIMIT = 300
STEP_LIMIT = 60
END_LIMIT = 40
SIMULATOR = re.compile(r"demo: simulador do celular: (http://\S+)")


def session_processes(sid):
    """The processes of session sid, as ps lists them."""
    out = subprocess.run(["ps", "-e", "-o", "sid=,pid=,args="],
                         capture_output=True, text=True, check=True).stdout
    found = []
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) >= 2 and parts[0] == str(sid):
            found.append(line.strip())
    return found


def interruptible():
    """Gives a child the default action for Ctrl+C, as a terminal does. A
    shell started with SIGINT ignored (under nohup, or by a runner that
    was itself started in the background) can set no trap for it."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class Demo:
    """One run of scripts/demo.sh in a session of its own."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [DEMO, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, start_new_session=True,
            preexec_fn=interruptible)
        self.out = demo.Stream(self.proc.stdout, "", None)

    def wait_for(self, text, seconds):
        return self.out.wait_for(lambda t: True if text in t else None,
                                 seconds) is not None

    def type(self, line):
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()

    def ctrl_c(self):
        os.killpg(self.proc.pid, signal.SIGINT)

    def wait(self, seconds):
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            return None

    def kill_all(self):
        """After a failure: nothing of this run may outlive the test."""
        for line in session_processes(self.proc.pid):
            try:
                os.kill(int(line.split()[1]), signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.proc.poll() is None:
            self.proc.wait()
        self.proc.stdin.close()


class DemoTest(unittest.TestCase):
    auto = None
    auto_status = None

    @classmethod
    def setUpClass(cls):
        # The plain --auto run, which also builds build-demo/ for the rest.
        cls.auto = Demo("--auto")
        # What ps shows every user while the demo runs.
        cls.auto_running = []
        if cls.auto.wait_for("demo: [ok] computador online", BUILD_LIMIT):
            cls.auto_running = session_processes(cls.auto.proc.pid)
        cls.auto_status = cls.auto.wait(BUILD_LIMIT)
        cls.auto_left = session_processes(cls.auto.proc.pid)
        cls.auto.kill_all()
        cls.auto.out.join(5)

    def run_demo(self, *args):
        run = Demo(*args)
        self.addCleanup(run.kill_all)
        return run

    def assert_ended(self, run, status):
        got = run.wait(END_LIMIT)
        self.assertEqual(got, status, run.out.text())
        self.assertEqual(session_processes(run.proc.pid), [], run.out.text())

    def home(self):
        path = tempfile.mkdtemp(prefix="nuvra-demo-home-")
        self.addCleanup(shutil.rmtree, path, ignore_errors=True)
        return path

    def test_auto_gives_every_step_and_leaves_nothing(self):
        text = self.auto.out.text()
        self.assertEqual(self.auto_status, 0, text)
        self.assertEqual(self.auto_left, [], text)
        steps = [
            r"perguntas da primeira execução respondidas",
            r"código [0-9A-Z]{4}-[0-9A-Z]{4} confirmado pela API do app",
            r"computador online, com OpenCode, projeto e agente persistente",
            r"list: 2 conversas, as de exemplo somente leitura",
            r"models: \d+ modelos gratuitos; escolhido \S+",
            r"create: conversa ses_\w+ \(plan, editável\)",
            r"prompt: enviado",
            r"messages: a transcrição tem o pedido e a resposta",
            r"agent-run: tarefa [0-9a-f]{32} \((na fila|em execução)\)",
            r"agent-task: (na fila → )?(em execução → )?concluída, com a "
            r"resposta do OpenCode",
            r"computador revogado pela API do app",
            r"o conector terminou: acesso revogado; execute novamente "
            r"para parear",
        ]
        done = [line for line in text.splitlines()
                if line.startswith("demo: [ok] ")]
        self.assertEqual(len(done), len(steps), text)
        for line, step in zip(done, steps):
            self.assertRegex(line, "^demo: \\[ok\\] " + step)
        self.assertIn("  [assistant · plan · ", text)
        # The transcript leaves out the rows without text (the step that
        # only read a file): no line ends at its bracket.
        transcript = text.split("demo: transcrição:\n", 1)[1].split(
            "demo: [ok] messages", 1)[0]
        self.assertNotRegex(transcript, r"(?m)^  \[[^\]]*\] ?$", text)
        self.assertTrue(text.rstrip().endswith(
            "demo: todas as 12 etapas deram a resposta esperada"), text)

    def test_the_password_is_on_no_command_line(self):
        running = "\n".join(self.auto_running)
        for name in ("demo.py auto", "nuvra-connector -terminal",
                     "opencode-standin serve"):
            self.assertIn(name, running)
        self.assertNotIn("OPENCODE_PASSWORD", running)
        # Nor the app token: the driver reads it from the central's folder.
        self.assertNotIn("#t=", running)

    def test_sigterm_while_an_agent_task_runs_ends_everything(self):
        run = self.run_demo("--auto")
        self.assertTrue(run.wait_for("demo: [ok] agent-run: tarefa",
                                     START_LIMIT), run.out.text())
        running = "\n".join(session_processes(run.proc.pid))
        for name in ("nuvra-devcentral", "opencode-standin serve",
                     "nuvra-connector -terminal", "host_service.py",
                     "demo.py auto"):
            self.assertIn(name, running)
        run.proc.terminate()
        self.assert_ended(run, 143)

    def test_auto_names_the_failing_step(self):
        # The driver alone, against an app API that is not there and a
        # connector that asks its questions and shows a code.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed = f"http://127.0.0.1:{s.getsockname()[1]}/"
        fake = ("printf '%s' 'Aceitar e configurar? [s/N] '; read a; "
                "printf '%s' 'desativar na configuração do conector. "
                "[s/N] '; read b; echo 'Seu código: ABCD-1234'; "
                "exec sleep 60")
        proc = subprocess.Popen(
            [sys.executable, "-B", os.path.join(TOP, "scripts", "demo.py"),
             "auto", "--app", closed, "--project", "/nada", "--",
             "/bin/sh", "-c", fake],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.addCleanup(lambda: session_processes(proc.pid) and
                        os.killpg(proc.pid, signal.SIGKILL))
        out, _ = proc.communicate(timeout=STEP_LIMIT)
        text = out.decode()
        self.assertEqual(proc.returncode, 1, text)
        self.assertIn("demo: [ok] perguntas da primeira execução", text)
        self.assertIn("demo: [FALHOU] pareamento: a central local não "
                      "respondeu", text)
        self.assertNotIn("todas as", text)
        # The connector it started is stopped.
        self.assertEqual(session_processes(proc.pid), [])

    def test_ctrl_c_at_the_first_question_ends_everything(self):
        run = self.run_demo("--home", self.home())
        self.assertTrue(run.wait_for(demo.TERMS_PROMPT, START_LIMIT),
                        run.out.text())
        url = SIMULATOR.search(run.out.text())
        self.assertIsNotNone(url, run.out.text())
        run.ctrl_c()
        self.assert_ended(run, 130)
        with self.assertRaises(demo.Failed):
            demo.App(url.group(1)).call("GET", "/api/computers", timeout=5)

    def test_a_second_demo_is_refused_while_one_runs(self):
        first = self.run_demo("--home", self.home())
        self.assertTrue(first.wait_for(demo.TERMS_PROMPT, START_LIMIT),
                        first.out.text())
        second = self.run_demo("--home", self.home())
        self.assertEqual(second.wait(START_LIMIT), 1, second.out.text())
        self.assertIn("demo: outra demonstração já está rodando com ",
                      second.out.text())
        self.assertEqual(session_processes(second.proc.pid), [])
        # The first one goes on, and still ends cleanly.
        self.assertIsNone(first.proc.poll())
        first.ctrl_c()
        self.assert_ended(first, 130)

    def test_sigterm_to_the_script_alone_ends_everything(self):
        run = self.run_demo("--home", self.home())
        self.assertTrue(run.wait_for(demo.TERMS_PROMPT, START_LIMIT),
                        run.out.text())
        run.proc.terminate()
        self.assert_ended(run, 143)

    def test_ctrl_c_while_online_ends_everything(self):
        home = self.home()
        run = self.run_demo("--home", home)
        self.assertTrue(run.wait_for(demo.TERMS_PROMPT, START_LIMIT),
                        run.out.text())
        run.type("s\n")
        self.assertTrue(run.wait_for(demo.AUTOSTART_PROMPT, STEP_LIMIT))
        run.type("n\n")
        code = run.out.wait_for(
            lambda t: (m := demo.CODE_LINE.search(t)) and m.group(1),
            STEP_LIMIT)
        self.assertIsNotNone(code, run.out.text())
        app = demo.App(SIMULATOR.search(run.out.text()).group(1))
        status, computer = app.call("POST", "/api/pair", {"code": code})
        self.assertEqual(status, 200, computer)
        self.assertTrue(run.wait_for(demo.ONLINE_LINE, STEP_LIMIT),
                        run.out.text())
        # The connector's agent host runs by now: a grandchild of the demo.
        running = "\n".join(session_processes(run.proc.pid))
        for name in ("nuvra-devcentral", "opencode-standin serve",
                     "nuvra-connector -terminal", "host_service.py"):
            self.assertIn(name, running)
        self.assertIn(f"--project {home}/Nuvra/Projetos", running)
        run.ctrl_c()
        self.assert_ended(run, 130)
        # The credentials stay in the demo HOME for the next run.
        self.assertTrue(os.path.exists(
            os.path.join(home, ".config", "Nuvra", "connector.json")))

    def test_a_revoke_keeps_the_central_and_the_page_and_enter_pairs_again(
            self):
        run = self.run_demo("--home", self.home())
        self.assertTrue(run.wait_for(demo.TERMS_PROMPT, START_LIMIT),
                        run.out.text())
        run.type("s\n")
        self.assertTrue(run.wait_for(demo.AUTOSTART_PROMPT, STEP_LIMIT))
        run.type("n\n")
        app = demo.App(SIMULATOR.search(run.out.text()).group(1))

        def pair(after):
            code = run.out.wait_for(
                lambda t: (m := demo.CODE_LINE.search(t, after)) and
                m.group(1), STEP_LIMIT)
            self.assertIsNotNone(code, run.out.text())
            status, computer = app.call("POST", "/api/pair", {"code": code})
            self.assertEqual(status, 200, computer)
            self.assertTrue(run.out.wait_for(
                lambda t: True if demo.ONLINE_LINE in t[after:] else None,
                STEP_LIMIT), run.out.text())
            return computer["id"]

        computer = pair(0)
        status, _ = app.call("POST", f"/api/computers/{computer}/revoke", {})
        self.assertEqual(status, 200)
        said = "demo: o computador foi revogado no simulador"
        self.assertTrue(run.wait_for(said, STEP_LIMIT), run.out.text())
        # The central and the page are still there (with the computers of
        # earlier runs, kept in its data folder).
        status, answer = app.call("GET", "/api/computers")
        self.assertEqual(status, 200, answer)
        self.assertNotIn(computer, [c["id"] for c in answer["computers"]])
        self.assertIsNone(run.proc.poll())
        # Enter: the connector starts again with a new code.
        run.type("\n")
        pair(run.out.text().index(said))
        run.ctrl_c()
        self.assert_ended(run, 130)

    def test_a_taken_port_moves_the_central_and_rebuilds(self):
        with open(PORTS) as f:
            kept = int(f.read().split()[0])
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            holder.bind(("127.0.0.1", kept))
        except OSError:
            self.skipTest(f"port {kept} is taken by someone else")
        holder.listen()
        run = self.run_demo("--auto")
        got = run.wait(BUILD_LIMIT)
        text = run.out.text()
        self.assertEqual(got, 0, text)
        self.assertEqual(session_processes(run.proc.pid), [], text)
        with open(PORTS) as f:
            moved = int(f.read().split()[0])
        self.assertNotEqual(moved, kept)
        self.assertIn(f"a porta {kept} estava ocupada; a central usa a porta "
                      f"{moved}", text)
        self.assertIn(f"central local: https://127.0.0.1:{moved}", text)


class BootstrapTest(unittest.TestCase):
    """What each entry point would install on a computer that has nothing:
    dpkg-query reports every package missing and apt-get records what it
    was asked for, then fails, which ends the script there."""

    def installs(self, *command):
        fake = tempfile.mkdtemp(prefix="nuvra-bootstrap-")
        self.addCleanup(shutil.rmtree, fake, ignore_errors=True)
        asked = os.path.join(fake, "asked")
        scripts = {
            "dpkg-query": "exit 1\n",
            "apt-get": f'[ "$1" = update ] && exit 0\n'
                       f'printf "%s\\n" "$@" >"{asked}"\nexit 1\n',
            "sudo": 'exec "$@"\n',
        }
        for name, body in scripts.items():
            path = os.path.join(fake, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)
        env = dict(os.environ, PATH=f"{fake}:/usr/bin:/bin")
        proc = subprocess.run(command, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True,
                              timeout=STEP_LIMIT)
        self.assertNotEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        with open(asked) as f:
            return set(f.read().split())

    def test_each_entry_point_installs_only_what_it_needs(self):
        heavy = {"chromium", "chromium-driver", "python3-selenium", "xvfb",
                 "xdotool", "clang-16", "libclang-rt-16-dev"}
        cases = [
            ("demo.sh", [DEMO, "--auto"],
             {"g++", "cmake", "libcpp-httplib-dev", "libsqlite3-dev"},
             heavy | {"libgtest-dev", "libbenchmark-dev", "zenity"}),
            ("run.sh", [os.path.join(TOP, "scripts", "run.sh")],
             {"g++", "libgtest-dev", "libbenchmark-dev", "zenity"}, heavy),
            ("bootstrap.sh for the tests",
             [os.path.join(TOP, "scripts", "bootstrap.sh")],
             heavy | {"g++", "libgtest-dev"}, set()),
        ]
        for name, command, wanted, unwanted in cases:
            with self.subTest(name):
                asked = self.installs(*command)
                self.assertLessEqual(wanted, asked)
                self.assertEqual(asked & unwanted, set())


if __name__ == "__main__":
    start = time.monotonic()
    result = unittest.main(exit=False, verbosity=2).result
    print(f"demo tests: {time.monotonic() - start:.0f} s")
    sys.exit(0 if result.wasSuccessful() else 1)
