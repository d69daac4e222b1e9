"""Tests of the agent host, host_service.py.

The host runs as the connector runs it: `python3 -I -u host_service.py ...`
as a child process, one JSON job per line on its standard input, one answer
line read back for each. A fake OpenCode (a small Python script) records
every call, its working folder and process group, prints a reply after a
delay and notes the signals it gets. Every wait is bounded.

Run: python3 host_service_test.py [-v] [TestClass[.test]]. HOST_SERVICE
names the script under test (default: the one beside this file);
OPENCODE_STANDIN the built OpenCode stand-in (its test is skipped without).
"""

import importlib.util
import json
import os
import queue
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = (os.environ.get("HOST_SERVICE")
          or os.path.join(HERE, "host_service.py"))
STANDIN = os.environ.get("OPENCODE_STANDIN", "")
BOUND = 30.0  # seconds; generous, for a busy machine

DEFAULT = "opencode/longcat-2.5-free"
FREE = ["opencode/longcat-2.5-free", "opencode-go/mimo-v2.6-flash-free"]

INVALID = '{"status":400,"data":{"error":"Operação inválida."}}'
MODE = '{"status":400,"data":{"error":"Modo não autorizado no PC."}}'
NO_MODEL = ('{"status":400,"data":{"error":"Nenhum modelo gratuito '
            'disponível para essa escolha. Confira os modelos no OpenCode '
            'do PC."}}')
NOT_FOUND = '{"status":400,"data":{"error":"Tarefa não encontrada."}}'
QUEUE_FULL = ('{"status":400,"data":{"error":"Há tarefas demais na fila do '
              'PC. Tente de novo mais tarde."}}')
NOT_SAVED = ('{"status":502,"data":{"error":"Não foi possível guardar a '
             'tarefa no PC."}}')

# The fake OpenCode. An instruction that starts with "demore" makes it wait
# a minute; FAKE_DELAY is the wait otherwise, FAKE_EXIT its exit status, and
# FAKE_IGNORE_TERM makes it note SIGTERM and go on.
FAKE_OPENCODE = r'''
import json, os, signal, sys, time

def note(event, **fields):
    fields.update(event=event, pid=os.getpid(), time=time.time())
    with open(os.environ["FAKE_LOG"], "a") as log:
        log.write(json.dumps(fields) + "\n")

def on_term(signo, frame):
    note("term")
    if not os.environ.get("FAKE_IGNORE_TERM"):
        sys.exit(143)

signal.signal(signal.SIGTERM, on_term)
message = sys.argv[-1]
note("start", argv=sys.argv[1:], cwd=os.getcwd(), pgid=os.getpgid(0))
print("pensando: " + message, flush=True)
end = time.monotonic() + (
    60.0 if message.startswith("demore") else
    float(os.environ.get("FAKE_DELAY", "0")))
while time.monotonic() < end:
    time.sleep(end - time.monotonic())
print("Resposta: " + message, flush=True)
note("end")
sys.exit(int(os.environ.get("FAKE_EXIT", "0")))
'''


def wait_until(predicate, what, bound=BOUND):
    """Checks `predicate` every 20 ms until it holds; fails after `bound`."""
    end = time.monotonic() + bound
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("waited too long for " + what)
        time.sleep(0.02)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class Host:
    """host_service.py as a child process, driven over its standard input
    and output the way the connector does."""

    def __init__(self, project, state, opencode, extra=(), env=None):
        argv = [sys.executable, "-I", "-u", SCRIPT, "--project", project,
                "--state", state, "--opencode", opencode, "--model", DEFAULT]
        for ref in FREE:
            argv += ["--free-model", ref]
        argv += list(extra)
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def send(self, raw):
        """Writes raw bytes and answers the next line, without its line
        feed, as text."""
        self.proc.stdin.write(raw)
        self.proc.stdin.flush()
        try:
            line = self.lines.get(timeout=BOUND)
        except queue.Empty:
            raise AssertionError("no answer in time to %r" % raw[:200])
        if line is None:
            raise AssertionError("the host ended instead of answering")
        assert line.endswith(b"\n"), line
        return line[:-1].decode("utf-8")

    def ask(self, **job):
        """Sends one job and answers the line."""
        return self.send(json.dumps(job).encode("utf-8") + b"\n")

    def call(self, **job):
        """Sends one job and answers (status, data)."""
        answer = json.loads(self.ask(**job))
        self.check_shape(answer)
        return answer["status"], answer["data"]

    @staticmethod
    def check_shape(answer):
        assert list(answer) == ["status", "data"], answer
        assert answer["status"] in (200, 400, 502), answer

    def task(self, target):
        status, data = self.call(work="agent-task", target=target)
        assert status == 200, data
        return data

    def wait_state(self, target, *states):
        """Reads the task until it is in one of `states`; answers it."""
        def reached():
            task = self.task(target)
            return task if task["state"] in states else None

        return wait_until(reached, "task %s to be %s" % (target,
                                                         "/".join(states)))

    def end(self):
        """Closes the input and answers the exit status."""
        self.proc.stdin.close()
        try:
            return self.proc.wait(BOUND)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the host did not end with its input")

    def stop(self):
        """Ends the host the orderly way, so that it stops its task; kills
        it when that takes too long."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(BOUND)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.wait()
        self.reader.join(BOUND)
        self.proc.stdout.close()
        self.proc.stdin.close()


class HostCase(unittest.TestCase):
    """A fresh project, state folder and fake OpenCode for each test."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="host-service-")
        self.addCleanup(self.dir.cleanup)
        root = os.path.realpath(self.dir.name)
        self.project = os.path.join(root, "Projetos", "app")
        os.makedirs(self.project)
        self.state = os.path.join(root, "agents", "ab" * 32)
        self.opencode = os.path.join(root, "opencode")
        with open(self.opencode, "w") as f:
            f.write("#!" + sys.executable + " -I\n" + FAKE_OPENCODE)
        os.chmod(self.opencode, 0o700)
        self.log = os.path.join(root, "opencode.log")
        self.env = dict(os.environ, FAKE_LOG=self.log)
        self.hosts = []
        self.addCleanup(self._cleanup)

    def _cleanup(self):
        for host in self.hosts:
            host.stop()

    def start(self, *extra, **env):
        host = Host(self.project, self.state, self.opencode, extra,
                    dict(self.env, **env))
        self.hosts.append(host)
        return host

    def events(self, kind=None):
        try:
            with open(self.log) as f:
                # A line still being written is left for the next look.
                entries = [json.loads(line) for line in f
                           if line.endswith("\n")]
        except FileNotFoundError:
            return []
        return [e for e in entries if kind is None or e["event"] == kind]

    def run_task(self, host, **job):
        status, data = host.call(work="agent-run", **job)
        self.assertEqual(status, 200, data)
        return data

    def stored(self):
        with open(os.path.join(self.state, "tasks.json")) as f:
            return json.load(f)["tasks"]


class AnswerLineTest(HostCase):
    """The exact lines the connector reads back."""

    def test_run_answers_the_queued_task_and_task_its_output(self):
        host = self.start()
        text = "Primeira linha <b> & \"aspas\"\nsegunda linha"
        line = host.ask(work="agent-run", id="0" * 32, key="", target="",
                        after=0, delivery=1, sid="", agent="plan", text=text,
                        model=None)
        data = json.loads(line)["data"]
        expected = (
            '{"status":200,"data":{"id":"%s","state":"queued","agent":"plan",'
            '"model":{"id":"longcat-2.5-free","providerID":"opencode"},'
            '"created":%d,"after":0,"started":0,"ended":0,'
            '"title":"Primeira linha \\u003cb\\u003e \\u0026 \\"aspas\\"",'
            '"reason":""}}' % (data["id"], data["created"]))
        self.assertEqual(line, expected)
        self.assertRegex(data["id"], r"^[a-f0-9]{32}$")
        self.assertLessEqual(abs(data["created"] - time.time()), 60)

        done = host.wait_state(data["id"], "done")
        self.assertEqual(done["text"], text)
        self.assertEqual(done["output"],
                         "pensando: %s\nResposta: %s\n" % (text, text))
        self.assertFalse(done["truncated"])
        self.assertGreaterEqual(done["ended"], done["started"])
        self.assertGreaterEqual(done["started"], done["created"])
        self.assertEqual(done["reason"], "")

        [call] = self.events("start")
        self.assertEqual(call["argv"], ["run", "--model", DEFAULT, "--agent",
                                        "plan", text])
        self.assertEqual(call["cwd"], self.project)
        # A process group of its own, so that it can be stopped whole.
        self.assertEqual(call["pgid"], call["pid"])

        status, tasks = host.call(work="agent-tasks")
        self.assertEqual(status, 200)
        self.assertEqual([t["id"] for t in tasks], [data["id"]])
        self.assertEqual(tasks[0]["state"], "done")
        self.assertNotIn("output", tasks[0])
        self.assertEqual(host.end(), 0)

    def test_malformed_jobs_are_refused_and_the_host_goes_on(self):
        host = self.start()
        run = {"work": "agent-run", "text": "oi"}

        def job(**changes):
            value = dict(run, **changes)
            return json.dumps(value).encode("utf-8")

        cases = [
            ("unknown kind", b'{"work":"list"}', INVALID),
            ("no kind", b'{"text":"oi"}', INVALID),
            ("kind in capitals", b'{"work":"AGENT-RUN","text":"oi"}',
             INVALID),
            ("kind not a text", b'{"work":["agent-run"]}', INVALID),
            ("not JSON", b"agent-run", INVALID),
            ("not an object", b'["agent-run"]', INVALID),
            ("blank line", b"", INVALID),
            ("not UTF-8", b'{"work":"agent-run","text":"\xff"}', INVALID),
            ("NaN", b'{"work":"agent-run","text":"oi","after":NaN}',
             INVALID),
            ("deep nesting", b"[" * 100000 + b"]" * 100000, INVALID),
            ("blank instruction", job(text=" \n\t\u3000"), INVALID),
            ("instruction not a text", job(text=7), INVALID),
            ("no instruction", b'{"work":"agent-run"}', INVALID),
            ("instruction too long", job(text="é" * 16001), INVALID),
            ("instruction with NUL", job(text="a\u0000b"), INVALID),
            ("instruction with a lone surrogate",
             b'{"work":"agent-run","text":"a\\ud800"}', INVALID),
            ("key not a text", job(key=12), INVALID),
            ("key too long", job(key="k" * 201), INVALID),
            ("after as text", job(after="1700000000"), INVALID),
            ("after as a fraction", job(after=1.5), INVALID),
            ("after past the 64-bit range", job(after=1 << 63), INVALID),
            ("after as a boolean", job(after=True), INVALID),
            ("unknown agent", job(agent="general"), MODE),
            ("agent in capitals", job(agent="PLAN"), MODE),
            ("build without permission", job(agent="build"), MODE),
            ("model not among the free ones",
             job(model={"id": "gpt-5.1-mini", "providerID": "openai"}),
             NO_MODEL),
            ("free id under another provider",
             job(model={"id": "longcat-2.5-free",
                        "providerID": "opencode-go"}), NO_MODEL),
            ("model as text", job(model="opencode/longcat-2.5-free"),
             NO_MODEL),
            ("model ids not texts",
             job(model={"id": ["x"], "providerID": {"a": 1}}), NO_MODEL),
            ("task without target", b'{"work":"agent-task"}', NOT_FOUND),
            ("target that is a path",
             b'{"work":"agent-task","target":"../tasks"}', NOT_FOUND),
            ("target with a line feed",
             b'{"work":"agent-task","target":"' + b"a" * 32 + b'\\n"}',
             NOT_FOUND),
            ("target in capitals",
             b'{"work":"agent-task","target":"' + b"A" * 32 + b'"}',
             NOT_FOUND),
            ("unknown target",
             b'{"work":"agent-task","target":"' + b"a" * 32 + b'"}',
             NOT_FOUND),
            ("cancel of an unknown task",
             b'{"work":"agent-cancel","target":"' + b"b" * 32 + b'"}',
             NOT_FOUND),
            ("cancel with a number",
             b'{"work":"agent-cancel","target":5}', NOT_FOUND),
        ]
        for name, raw, answer in cases:
            with self.subTest(name):
                self.assertEqual(host.send(raw + b"\n"), answer)
        self.assertEqual(host.ask(work="agent-tasks"),
                         '{"status":200,"data":[]}')
        self.assertEqual(self.events(), [])
        # The longest instruction is taken.
        self.run_task(host, text="é" * 16000)
        self.assertEqual(host.end(), 0)

    def test_line_longer_than_a_mebibyte_is_refused_whole(self):
        host = self.start()
        raw = b'{"work":"agent-run","text":"' + b"x" * (1 << 20) + b'"}\n'
        self.assertEqual(host.send(raw), INVALID)
        self.assertEqual(host.ask(work="agent-tasks"),
                         '{"status":200,"data":[]}')

    def test_members_match_in_any_letter_case(self):
        host = self.start()
        status, data = host.call(
            Work="agent-run", TEXT="oi",
            Model={"ID": "mimo-v2.6-flash-free", "providerid": "opencode-go",
                   "name": "MiMo"})
        self.assertEqual(status, 200, data)
        self.assertEqual(data["model"], {"id": "mimo-v2.6-flash-free",
                                         "providerID": "opencode-go"})
        host.wait_state(data["id"], "done")
        [call] = self.events("start")
        self.assertEqual(call["argv"][:3],
                         ["run", "--model",
                          "opencode-go/mimo-v2.6-flash-free"])

    def test_answers_come_while_a_task_runs(self):
        host = self.start()
        task = self.run_task(host, text="demore bastante")
        began = time.monotonic()
        wait_until(lambda: host.task(task["id"])["output"] ==
                   "pensando: demore bastante\n", "the task's first line")
        status, tasks = host.call(work="agent-tasks")
        self.assertEqual(status, 200)
        self.assertEqual(tasks[0]["state"], "running")
        # The task waits a minute; the answers did not.
        self.assertLess(time.monotonic() - began, 20)


class TaskTest(HostCase):
    """What "agent-run" and "agent-cancel" do with tasks."""

    def test_the_same_key_answers_the_same_task(self):
        host = self.start()
        first = self.run_task(host, text="primeira", key="chave-1")
        again = self.run_task(host, text="outra coisa", key="chave-1",
                              agent="build")
        other = self.run_task(host, text="segunda", key="chave-2")
        self.assertEqual(again["id"], first["id"])
        self.assertNotEqual(other["id"], first["id"])
        host.wait_state(other["id"], "done")
        # Once done, the key still names it.
        self.assertEqual(self.run_task(host, text="x", key="chave-1")["id"],
                         first["id"])
        self.assertEqual([e["argv"][-1] for e in self.events("start")],
                         ["primeira", "segunda"])

    def test_scheduled_task_waits_for_its_time(self):
        host = self.start()
        after = int(time.time()) + 3
        task = self.run_task(host, text="mais tarde", after=after)
        self.assertEqual(task["state"], "queued")
        self.assertEqual(task["after"], after)
        now = self.run_task(host, text="agora", after=int(time.time()) - 100)
        self.assertEqual(now["after"], 0)
        done = host.wait_state(task["id"], "done")
        self.assertGreaterEqual(done["started"], after)
        starts = self.events("start")
        self.assertEqual([e["argv"][-1] for e in starts],
                         ["agora", "mais tarde"])
        self.assertGreaterEqual(starts[1]["time"], after)

    def test_tasks_run_one_at_a_time_in_order(self):
        host = self.start(FAKE_DELAY="0.3")
        ids = [self.run_task(host, text="tarefa %d" % n)["id"]
               for n in range(3)]
        for task_id in ids:
            host.wait_state(task_id, "done")
        events = self.events()
        self.assertEqual([(e["event"], e.get("argv", [""])[-1])
                          for e in events if e["event"] == "start"],
                         [("start", "tarefa 0"), ("start", "tarefa 1"),
                          ("start", "tarefa 2")])
        # Each ends before the next starts.
        kinds = [e["event"] for e in events]
        self.assertEqual(kinds, ["start", "end"] * 3)
        status, tasks = host.call(work="agent-tasks")
        self.assertEqual([t["id"] for t in tasks], ids[::-1])

    def test_cancel(self):
        host = self.start()
        running = self.run_task(host, text="demore muito")
        queued = self.run_task(host, text="na fila")
        last = self.run_task(host, text="depois")
        [start] = wait_until(lambda: self.events("start"), "the first task")

        status, data = host.call(work="agent-cancel", target=queued["id"])
        self.assertEqual(status, 200)
        self.assertEqual(data["state"], "cancelled")
        self.assertEqual(data["reason"], "Tarefa cancelada.")

        status, data = host.call(work="agent-cancel", target=running["id"])
        self.assertEqual(status, 200)
        self.assertEqual(data["state"], "cancelled")
        self.assertGreater(data["ended"], 0)
        # Its process got SIGTERM, ended, and the next task ran.
        wait_until(lambda: self.events("term"), "SIGTERM to reach the task")
        wait_until(lambda: not alive(start["pid"]), "the task to end")
        host.wait_state(last["id"], "done")
        self.assertEqual([e["argv"][-1] for e in self.events("start")],
                         ["demore muito", "depois"])
        self.assertEqual(host.task(running["id"])["state"], "cancelled")

        # Cancelling a finished task changes nothing.
        before = host.task(last["id"])
        status, data = host.call(work="agent-cancel", target=last["id"])
        self.assertEqual(status, 200)
        self.assertEqual(data["state"], "done")
        self.assertEqual(host.task(last["id"]), before)

    def test_build_agent_only_with_permission(self):
        host = self.start()
        self.assertEqual(host.ask(work="agent-run", text="mude",
                                  agent="build"), MODE)
        self.assertEqual(host.end(), 0)
        host = self.start("--build")
        task = self.run_task(host, text="mude", agent="build")
        self.assertEqual(task["agent"], "build")
        host.wait_state(task["id"], "done")
        [call] = self.events("start")
        self.assertEqual(call["argv"], ["run", "--model", DEFAULT, "--agent",
                                        "build", "mude"])

    def test_build_task_queued_before_the_permission_ended_does_not_run(self):
        host = self.start("--build")
        task = self.run_task(host, text="mude", agent="build",
                             after=int(time.time()) + 3600)
        self.assertEqual(host.end(), 0)
        stored = self.stored()
        stored[0]["after"] = 0
        with open(os.path.join(self.state, "tasks.json"), "w") as f:
            json.dump({"tasks": stored}, f)
        host = self.start()
        failed = host.wait_state(task["id"], "failed")
        self.assertEqual(failed["reason"], "Modo não autorizado no PC.")
        self.assertEqual(failed["started"], 0)
        self.assertEqual(self.events(), [])

    def test_instruction_like_an_option_comes_after_the_end_marker(self):
        host = self.start()
        task = self.run_task(host, text="--help, me ajude")
        host.wait_state(task["id"], "done")
        [call] = self.events("start")
        self.assertEqual(call["argv"], ["run", "--model", DEFAULT, "--agent",
                                        "plan", "--", "--help, me ajude"])

    def test_failures_of_opencode(self):
        cases = [
            ("exit status", self.opencode, {"FAKE_EXIT": "3"},
             "O OpenCode terminou com o código 3."),
            ("missing executable", os.path.join(self.dir.name, "nada"), {},
             "Não foi possível iniciar o OpenCode."),
        ]
        for name, opencode, env, reason in cases:
            with self.subTest(name):
                host = Host(self.project, self.state, opencode, (),
                            dict(self.env, **env))
                self.hosts.append(host)
                task = self.run_task(host, text="falhe")
                failed = host.wait_state(task["id"], "failed")
                self.assertEqual(failed["reason"], reason)
                self.assertEqual(host.end(), 0)

    def test_queue_holds_twenty_waiting_tasks(self):
        host = self.start()
        later = int(time.time()) + 3600
        for n in range(20):
            self.run_task(host, text="espera %d" % n, after=later)
        self.assertEqual(host.ask(work="agent-run", text="mais uma"),
                         QUEUE_FULL)
        _, tasks = host.call(work="agent-tasks")
        host.call(work="agent-cancel", target=tasks[0]["id"])
        self.run_task(host, text="agora cabe", after=later)
        self.assertEqual(self.events(), [])


class StopTest(HostCase):
    """Stopping a running task: time limit, end of input, a stubborn task."""

    def test_time_limit_fails_the_task(self):
        host = self.start("--time-limit", "0.5")
        task = self.run_task(host, text="demore")
        failed = host.wait_state(task["id"], "failed")
        self.assertEqual(failed["reason"], "A tarefa passou do tempo limite.")
        # On a busy machine the limit may come before the fake got going.
        for start in self.events("start"):
            wait_until(lambda: not alive(start["pid"]), "the task to end")

    def test_end_of_input_stops_the_running_task(self):
        host = self.start()
        task = self.run_task(host, text="demore")
        waiting = self.run_task(host, text="na fila")
        [start] = wait_until(lambda: self.events("start"), "the task")
        began = time.monotonic()
        self.assertEqual(host.end(), 0)
        self.assertLess(time.monotonic() - began, 7)  # the connector's wait
        self.assertTrue(self.events("term"))
        self.assertFalse(alive(start["pid"]))
        states = {t["id"]: t for t in self.stored()}
        self.assertEqual(states[task["id"]]["state"], "interrupted")
        self.assertEqual(states[task["id"]]["reason"],
                         "O serviço de agente parou durante a tarefa.")
        self.assertEqual(states[waiting["id"]]["state"], "queued")

    def test_task_that_ignores_terminate_is_killed_after_the_grace(self):
        host = self.start("--grace", "0.3", FAKE_IGNORE_TERM="1")
        task = self.run_task(host, text="demore")
        [start] = wait_until(lambda: self.events("start"), "the task")
        host.call(work="agent-cancel", target=task["id"])
        wait_until(lambda: not alive(start["pid"]), "the task to be killed")
        self.assertTrue(self.events("term"))
        self.assertEqual(host.end(), 0)


class StateTest(HostCase):
    """The task list in the state folder."""

    def test_list_survives_a_restart(self):
        host = self.start()
        first = self.run_task(host, text="um", key="k1")
        second = self.run_task(host, text="dois")
        host.wait_state(second["id"], "done")
        _, before = host.call(work="agent-tasks")
        output = host.task(first["id"])["output"]
        self.assertEqual(host.end(), 0)

        mode = stat.S_IMODE(os.stat(self.state).st_mode)
        self.assertEqual(mode, 0o700)
        for name in ("tasks.json",
                     os.path.join("output", first["id"] + ".log")):
            path = os.path.join(self.state, name)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, name)
        self.assertEqual(
            stat.S_IMODE(os.stat(os.path.dirname(self.state)).st_mode), 0o700)
        self.assertEqual([n for n in os.listdir(self.state)
                          if n not in ("tasks.json", "output")], [])

        host = self.start()
        _, after = host.call(work="agent-tasks")
        self.assertEqual(after, before)
        self.assertEqual(host.task(first["id"])["output"], output)
        # Keys survive too.
        self.assertEqual(self.run_task(host, text="um", key="k1")["id"],
                         first["id"])
        self.assertEqual(len(self.events("start")), 2)

    def test_task_running_when_the_host_died_is_interrupted(self):
        host = self.start()
        task = self.run_task(host, text="demore")
        queued = self.run_task(host, text="depois")
        [start] = wait_until(lambda: self.events("start"), "the task")
        wait_until(lambda: host.task(task["id"])["output"], "its output")
        host.proc.kill()
        host.proc.wait()
        # The host took no step to stop it; its group is still there.
        os.killpg(start["pgid"], signal.SIGKILL)
        self.assertEqual(
            {t["id"]: t["state"] for t in self.stored()},
            {task["id"]: "running", queued["id"]: "queued"})

        host = self.start()
        interrupted = host.task(task["id"])
        self.assertEqual(interrupted["state"], "interrupted")
        self.assertEqual(interrupted["reason"],
                         "O serviço de agente parou durante a tarefa.")
        self.assertGreater(interrupted["ended"], 0)
        self.assertEqual(interrupted["output"], "pensando: demore\n")
        # The task that waited runs now.
        host.wait_state(queued["id"], "done")

    def test_list_shows_the_newest_fifty(self):
        os.makedirs(self.state)
        tasks = [{"id": "%032x" % n, "key": "", "state": "done",
                  "agent": "plan",
                  "model": {"id": "longcat-2.5-free",
                            "providerID": "opencode"},
                  "text": "  tarefa %d\nresto" % n, "created": 1000 + n,
                  "after": 0, "started": 1000 + n, "ended": 1001 + n,
                  "reason": ""} for n in range(60)]
        with open(os.path.join(self.state, "tasks.json"), "w") as f:
            json.dump({"tasks": tasks}, f)
        host = self.start()
        _, listed = host.call(work="agent-tasks")
        self.assertEqual(len(listed), 50)
        self.assertEqual([t["id"] for t in listed],
                         ["%032x" % n for n in range(59, 9, -1)])
        self.assertEqual(listed[0]["title"], "tarefa 59")
        self.assertEqual(list(listed[0]), [
            "id", "state", "agent", "model", "created", "after", "started",
            "ended", "title", "reason"])
        # An old one is still there by its id.
        self.assertEqual(host.task("%032x" % 0)["state"], "done")

    def test_entries_that_this_host_did_not_write_are_dropped(self):
        os.makedirs(os.path.join(self.state, "output"))
        good = {"id": "c" * 32, "key": "", "state": "done", "agent": "plan",
                "model": {"id": "m", "providerID": "p"}, "text": "boa",
                "created": 1, "after": 0, "started": 1, "ended": 2,
                "reason": ""}
        bad = [dict(good, id="../../../etc/passwd"), dict(good, id="C" * 32),
               dict(good, state="paused", id="d" * 32),
               dict(good, agent="root", id="e" * 32),
               dict(good, created="1", id="f" * 32), good, "texto"]
        with open(os.path.join(self.state, "tasks.json"), "w") as f:
            json.dump({"tasks": bad}, f)
        stray = os.path.join(self.state, "output", "1" * 32 + ".log")
        with open(stray, "w") as f:
            f.write("sobra")
        host = self.start()
        _, listed = host.call(work="agent-tasks")
        self.assertEqual([t["id"] for t in listed], ["c" * 32])
        self.assertFalse(os.path.exists(stray))

    def test_unreadable_list_is_set_aside(self):
        os.makedirs(self.state)
        path = os.path.join(self.state, "tasks.json")
        with open(path, "w") as f:
            f.write('{"tasks": [')
        host = self.start()
        self.assertEqual(host.ask(work="agent-tasks"),
                         '{"status":200,"data":[]}')
        with open(path + ".bad") as f:
            self.assertEqual(f.read(), '{"tasks": [')
        self.run_task(host, text="nova")
        self.assertEqual(len(self.stored()), 1)

    def test_task_that_cannot_be_saved_is_not_started(self):
        host = self.start()
        first = self.run_task(host, text="primeira")
        host.wait_state(first["id"], "done")
        path = os.path.join(self.state, "tasks.json")
        os.unlink(path)
        os.mkdir(path)  # a rename onto a folder fails
        self.assertEqual(host.ask(work="agent-run", text="segunda"), NOT_SAVED)
        _, listed = host.call(work="agent-tasks")
        self.assertEqual([t["id"] for t in listed], [first["id"]])
        self.assertEqual(len(self.events("start")), 1)
        self.assertEqual([n for n in os.listdir(self.state)
                          if n.endswith(".tmp")], [])

    def test_unusable_state_folder_ends_the_host(self):
        os.makedirs(os.path.dirname(self.state))
        with open(self.state, "w") as f:
            f.write("não é uma pasta")
        host = self.start()
        self.assertEqual(host.proc.wait(BOUND), 1)


def load_module():
    spec = importlib.util.spec_from_file_location("host_service", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class TextTest(unittest.TestCase):
    """The cuts of text that the answers carry."""

    def test_output_tail_starts_at_a_character(self):
        host_service = load_module()

        cases = [
            ("short", "olá".encode(), 10, "olá"),
            ("cut inside a two-byte character", "aéé".encode(), 3, "é"),
            ("cut inside a four-byte character", "x😀y".encode(), 4, "y"),
            ("cut at a boundary", "aé😀".encode(), 6, "é😀"),
            ("malformed bytes stay within the limit", b"abc\xff", 4,
             "c\ufffd"),
            ("empty", b"", 16000, ""),
        ]
        for name, data, limit, expected in cases:
            with self.subTest(name):
                text = host_service.tail_text(data, limit)
                self.assertEqual(text, expected)
                self.assertLessEqual(len(text.encode()), limit)

    def test_terminal_control_sequences_are_stripped(self):
        host_service = load_module()
        cases = [
            ("colours of opencode run",
             b"\x1b[0m\n> plan \xc2\xb7 tiny\n\x1b[91m\x1b[1mError: \x1b[0mfalhou\n",
             b"\n> plan \xc2\xb7 tiny\nError: falhou\n"),
            ("a title ended by BEL", b"a\x1b]0;titulo\x07b", b"ab"),
            ("a link ended by ST", b"\x1b]8;;http://x\x1b\\ver\x1b]8;;\x1b\\",
             b"ver"),
            ("cursor moves and a character set", b"\x1b[2K\x1b[1Gx\x1b(By",
             b"xy"),
            ("plain text and line breaks stay", b"ol\xc3\xa1\r\n\tfim",
             b"ol\xc3\xa1\r\n\tfim"),
        ]
        for name, data, expected in cases:
            with self.subTest(name):
                self.assertEqual(host_service.strip_control(data), expected)

    def test_title_is_the_first_line_cut_between_characters(self):
        host_service = load_module()
        self.assertEqual(host_service.first_line("\n  um\r\ndois"), "um")
        long = "é" * 150  # 300 bytes
        title = host_service.first_line(long)
        self.assertEqual(title, "é" * 100)
        self.assertEqual(host_service.first_line("a" + long)[-1], "é")
        self.assertEqual(len(host_service.first_line("a" + long).encode()),
                         199)


@unittest.skipUnless(STANDIN and os.access(STANDIN, os.X_OK),
                     "OPENCODE_STANDIN names no built stand-in")
class StandInRunTest(HostCase):
    """The host with the OpenCode stand-in's one-shot run."""

    def test_build_task_changes_the_project(self):
        host = Host(self.project, self.state, STANDIN, ["--build"],
                    dict(self.env, STANDIN_RUN_DELAY_MS="200"))
        self.hosts.append(host)
        task = self.run_task(host, text="crie o arquivo", agent="build")
        done = host.wait_state(task["id"], "done")
        self.assertEqual(done["output"], "Stand-in reply to: crie o arquivo\n")
        with open(os.path.join(self.project, "standin-build.txt")) as f:
            self.assertEqual(f.read(), "crie o arquivo\n")
        self.assertEqual(host.end(), 0)


if __name__ == "__main__":
    unittest.main()
