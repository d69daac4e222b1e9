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
import random
import resource
import shutil
import signal
import sqlite3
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
# False in the lane that hides /proc, as macOS has none.
PROC_SHOWN = os.path.isdir("/proc/self")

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

# The fake OpenCode. It reads its instruction from standard input, as
# `opencode run` does with no message argument. An instruction that starts
# with "demore" makes it wait a minute; FAKE_DELAY is the wait otherwise,
# FAKE_EXIT its exit status, and FAKE_IGNORE_TERM makes it note SIGTERM and
# go on.
FAKE_OPENCODE = r'''
import json, os, signal, subprocess, sys, time

STUBBORN = """
import json, os, signal, time
def note(event):
    with open(os.environ["FAKE_LOG"], "a") as log:
        log.write(json.dumps({"event": event, "pid": os.getpid(),
                              "time": time.time()}) + "\\n")
signal.signal(signal.SIGTERM, lambda signo, frame: note("child-term"))
note("child-ready")
time.sleep(120)
"""

def note(event, **fields):
    fields.update(event=event, pid=os.getpid(), time=time.time())
    with open(os.environ["FAKE_LOG"], "a") as log:
        log.write(json.dumps(fields) + "\n")

def on_term(signo, frame):
    note("term")
    if not os.environ.get("FAKE_IGNORE_TERM"):
        sys.exit(143)

signal.signal(signal.SIGTERM, on_term)
message = sys.stdin.read()
child = None
kind = os.environ.get("FAKE_CHILD")
if kind == "stubborn":
    # In the task's group, ignoring SIGTERM (noted), ready before the
    # fake goes on.
    child = subprocess.Popen([sys.executable, "-I", "-c", STUBBORN]).pid
    ready = '"child-ready", "pid": %d,' % child
    while not (os.path.exists(os.environ["FAKE_LOG"]) and
               ready in open(os.environ["FAKE_LOG"]).read()):
        time.sleep(0.01)
elif kind:
    # Left running in the background, as `sleep 120 &` would be; "setsid"
    # leaves the task's group too, keeping its output open, and
    # "setsid-unmarked" also clears its environment.
    child = subprocess.Popen(
        ["sleep", "120"], start_new_session=kind.startswith("setsid"),
        env={} if kind == "setsid-unmarked" else None).pid
# Printed before "start" is noted: a test that kills the host once it sees
# "start" must not leave this print to a pipe without a reader, which
# would end the fake before the next host can stop it.
print("pensando: " + message, flush=True)
note("start", argv=sys.argv[1:], cwd=os.getcwd(), pgid=os.getpgid(0),
     pwd=os.environ.get("PWD"), child=child, message=message,
     env=dict(os.environ))
flood = int(os.environ.get("FAKE_FLOOD", "0"))
while flood > 0:
    chunk = min(flood, 1 << 16)
    sys.stdout.write("x" * (chunk - 1) + "\n")
    flood -= chunk
end = time.monotonic() + (
    60.0 if message.startswith("demore") else
    float(os.environ.get("FAKE_DELAY", "0")))
gate = os.environ.get("FAKE_UNTIL")  # a file whose presence ends the wait
while time.monotonic() < end or (gate and not os.path.exists(gate)):
    time.sleep(0.02 if gate else max(0.0, end - time.monotonic()))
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
    """Whether the process runs; a zombie that no one reaps (orphans here
    may go to a parent that never does) is gone."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except (OSError, IndexError):
        return True


def kill_quietly(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def zombie_children(pid):
    """The ended, unreaped children of the process (/proc)."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name, "rb") as f:
                    fields = f.read().rsplit(b")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if fields[0] == b"Z" and fields[1] == str(pid).encode():
                found.append(int(name))
    return found


def descriptors_and_threads(pid):
    """How many descriptors and threads the process holds (/proc)."""
    return (len(os.listdir("/proc/%d/fd" % pid)),
            len(os.listdir("/proc/%d/task" % pid)))


class Host:
    """host_service.py as a child process, driven over its standard input
    and output the way the connector does."""

    def __init__(self, project, state, opencode, extra=(), env=None,
                 free=FREE):
        self.errors = queue.Queue()  # its standard error, line by line
        argv = [sys.executable, "-I", "-u", SCRIPT, "--project", project,
                "--state", state, "--opencode", opencode, "--model", DEFAULT]
        for ref in free:
            argv += ["--free-model", ref]
        argv += list(extra)
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.err_reader = threading.Thread(target=self._read_errors,
                                           daemon=True)
        self.err_reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def _read_errors(self):
        for line in self.proc.stderr:
            sys.stderr.buffer.write(line)  # still shown, as before
            self.errors.put(line.decode("utf-8", "replace"))
        self.errors.put(None)

    def wait_error(self, text):
        """Waits for a line of standard error that holds `text`."""
        end = time.monotonic() + BOUND
        while True:
            try:
                line = self.errors.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                raise AssertionError("no line with %r on standard error" % text)
            if text in line:
                return line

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
        self.err_reader.join(BOUND)
        self.proc.stdout.close()
        self.proc.stderr.close()
        try:
            self.proc.stdin.close()
        except OSError:
            pass  # a killed host leaves unwritten bytes behind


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

    def start(self, *extra, free=FREE, **env):
        host = Host(self.project, self.state, self.opencode, extra,
                    dict(self.env, **env), free)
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
        """The task list on disk, read while no host runs."""
        db = sqlite3.connect(os.path.join(self.state, "tasks.db"))
        try:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone(),
                             ("ok",))
            db.row_factory = sqlite3.Row
            return [dict(row) for row in
                    db.execute("SELECT * FROM tasks ORDER BY seq")]
        finally:
            db.close()

    def earlier_bad_and_lost_log(self, path):
        """A list set aside earlier beside `path`, and the log of a task no
        list names; answers the log's path."""
        with open(path + ".bad", "w") as f:
            f.write("antes")
        log = os.path.join(self.state, "output", "1" * 32 + ".log")
        with open(log, "w") as f:
            f.write("saída de uma tarefa perdida")
        return log

    def write_old_list(self, tasks):
        """A task list as the earlier version of the host kept it."""
        os.makedirs(self.state, exist_ok=True)
        with open(os.path.join(self.state, "tasks.json"), "w") as f:
            json.dump({"tasks": tasks}, f)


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
                                        "plan"])
        self.assertEqual(call["message"], text)
        self.assertEqual(call["cwd"], self.project)
        # The released `opencode run` takes its folder from PWD.
        self.assertEqual(call["pwd"], self.project)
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
        self.assertEqual([e["message"] for e in self.events("start")],
                         ["primeira", "segunda"])

    def test_scheduled_task_waits_for_its_time(self):
        host = self.start()
        host.call(work="agent-tasks")  # up, however slowly it started
        after = int(time.time()) + 3
        task = self.run_task(host, text="mais tarde", after=after)
        self.assertEqual(task["state"], "queued")
        self.assertEqual(task["after"], after)
        now = self.run_task(host, text="agora", after=int(time.time()) - 100)
        self.assertEqual(now["after"], 0)
        done = host.wait_state(task["id"], "done")
        self.assertGreaterEqual(done["started"], after)
        starts = self.events("start")
        self.assertEqual([e["message"] for e in starts],
                         ["agora", "mais tarde"])
        self.assertGreaterEqual(starts[1]["time"], after)

    def test_tasks_run_one_at_a_time_in_order(self):
        host = self.start(FAKE_DELAY="0.3")
        ids = [self.run_task(host, text="tarefa %d" % n)["id"]
               for n in range(3)]
        for task_id in ids:
            host.wait_state(task_id, "done")
        events = self.events()
        self.assertEqual([(e["event"], e.get("message", ""))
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
        self.assertEqual([e["message"] for e in self.events("start")],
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
                                        "build"])
        self.assertEqual(call["message"], "mude")

    def test_build_task_queued_before_the_permission_ended_does_not_run(self):
        host = self.start("--build")
        task = self.run_task(host, text="mude", agent="build",
                             after=int(time.time()) + 3600)
        self.assertEqual(host.end(), 0)
        db = sqlite3.connect(os.path.join(self.state, "tasks.db"))
        with db:
            db.execute("UPDATE tasks SET after = 0")
        db.close()
        host = self.start()
        failed = host.wait_state(task["id"], "failed")
        self.assertEqual(failed["reason"], "Modo não autorizado no PC.")
        self.assertEqual(failed["started"], 0)
        self.assertEqual(self.events(), [])

    def test_queued_task_whose_model_is_no_longer_free_fails_at_start(self):
        host = self.start()
        task = self.run_task(host, text="depois",
                             after=int(time.time()) + 3600,
                             model={"id": "mimo-v2.6-flash-free",
                                    "providerID": "opencode-go"})
        self.assertEqual(host.end(), 0)
        db = sqlite3.connect(os.path.join(self.state, "tasks.db"))
        with db:
            db.execute("UPDATE tasks SET after = 0")
        db.close()
        host = self.start(free=[DEFAULT])
        failed = host.wait_state(task["id"], "failed")
        self.assertEqual(failed["reason"],
                         "Nenhum modelo gratuito disponível para essa "
                         "escolha. Confira os modelos no OpenCode do PC.")
        self.assertEqual(failed["started"], 0)
        self.assertEqual(self.events(), [])

    def test_instruction_reaches_opencode_only_on_standard_input(self):
        # Every user of the computer can read a process's command line, so
        # the instruction is never on it.
        host = self.start()
        cases = [
            ("like an option", "--help, me ajude"),
            ("lines, quotes and a shell's words",
             'um "dois" \'três\' $HOME `id`\n\n  quatro\t\n'),
            ("the longest, past a pipe's buffer", "😀" * 16000),
        ]
        for name, text in cases:
            with self.subTest(name):
                task = self.run_task(host, text=text)
                host.wait_state(task["id"], "done")
                call = self.events("start")[-1]
                self.assertEqual(call["argv"], ["run", "--model", DEFAULT,
                                                "--agent", "plan"])
                self.assertEqual(call["message"], text)
        # Nothing of the instructions stays in the state folder but the
        # list and the logs.
        self.assertEqual(sorted(n for n in os.listdir(self.state)
                                if n.startswith(".")), [])

    def test_task_environment_leaves_out_secrets_and_unsafe_search_folders(
            self):
        bin_dir = os.path.join(self.dir.name, "bin")
        path = ":".join(["", "node_modules/.bin", bin_dir, ".", "/usr/bin",
                         "/bin", ""])
        host = self.start(OPENCODE_PASSWORD="segredo-do-conector", PATH=path,
                          OUTRA="fica")
        task = self.run_task(host, text="ambiente")
        host.wait_state(task["id"], "done")
        [call] = self.events("start")
        env = call["env"]
        self.assertFalse("OPENCODE_PASSWORD" in env)  # not shown if there
        self.assertEqual(env["PATH"], ":".join([bin_dir, "/usr/bin", "/bin"]))
        self.assertEqual(env["OUTRA"], "fica")
        self.assertEqual(env["NUVRA_AGENT_TASK"], task["id"])
        # Nothing safe left: the system's default search path.
        host.end()
        host = self.start(PATH="::relativa")
        task = self.run_task(host, text="sem PATH")
        host.wait_state(task["id"], "done")
        self.assertNotIn("PATH", self.events("start")[-1]["env"])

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

    def test_the_same_job_delivered_again_answers_its_task(self):
        host = self.start()
        job = dict(work="agent-run", id="1" * 32, text="uma vez", key="")
        status, first = host.call(delivery=1, **job)
        self.assertEqual(status, 200, first)
        status, again = host.call(delivery=2, **job)
        self.assertEqual(status, 200, again)
        self.assertEqual(again["id"], first["id"])
        other = self.run_task(host, id="2" * 32, text="outra")
        self.assertNotEqual(other["id"], first["id"])
        host.wait_state(other["id"], "done")
        self.assertEqual(host.end(), 0)
        # After a restart too.
        host = self.start()
        status, late = host.call(delivery=3, **job)
        self.assertEqual(late["id"], first["id"])
        self.assertEqual([e["message"] for e in self.events("start")],
                         ["uma vez", "outra"])

    def test_what_a_task_leaves_running_ends_with_it(self):
        host = self.start(FAKE_CHILD="1")
        task = self.run_task(host, text="deixa um filho")
        host.wait_state(task["id"], "done")
        [start] = self.events("start")
        self.assertFalse(alive(start["child"]))
        self.assertFalse(alive(start["pid"]))

    def test_output_past_the_cap_keeps_head_and_tail(self):
        flood = 3 << 20
        host = self.start(FAKE_FLOOD=str(flood))
        task = self.run_task(host, text="fale muito")
        done = host.wait_state(task["id"], "done")
        log = os.path.join(self.state, "output", task["id"] + ".log")
        self.assertLessEqual(os.path.getsize(log), 1 << 20)
        with open(log, "rb") as f:
            self.assertTrue(f.read(64).startswith(b"pensando: fale muito\n"))
        self.assertTrue(done["output"].endswith("\nResposta: fale muito\n"))
        self.assertTrue(done["truncated"])
        # Everything printed is either kept or counted as dropped.
        printed = len("pensando: fale muito\n") + flood + len(
            "Resposta: fale muito\n")
        kept = os.path.getsize(log) - len(
            "\n[host_service: %d bytes omitidos]\n" % done["dropped"])
        self.assertEqual(kept + done["dropped"], printed)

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

    def test_a_cancel_after_the_program_ended_changes_nothing(self):
        # The program ends at once; its child ignores SIGTERM, so the host
        # is still stopping the group when the cancel comes.
        host = self.start("--grace", "3", FAKE_CHILD="stubborn")
        task = self.run_task(host, text="rápida")
        wait_until(lambda: self.events("child-term"),
                   "the group to be stopped after the end")
        self.assertTrue(self.events("end"))
        status, data = host.call(work="agent-cancel", target=task["id"])
        self.assertEqual(status, 200)
        self.assertIn(data["state"], ("running", "done"))
        ended = host.wait_state(task["id"], "done", "cancelled", "failed")
        self.assertEqual(ended["state"], "done")
        self.assertEqual(ended["reason"], "")
        [start] = self.events("start")
        wait_until(lambda: not alive(start["child"]), "the child to end")
        self.assertEqual(host.end(), 0)
        # No group number outlives its task.
        [row] = self.stored()
        self.assertEqual((row["state"], row["pgid"], row["leader"]),
                         ("done", 0, ""))

    def test_what_leaves_the_group_ends_with_the_task_and_costs_nothing(self):
        # Each task leaves a `sleep` in a session of its own that keeps the
        # task's output open. Where /proc shows it and it kept the task's
        # mark, the host finds it and stops it; otherwise it stays out of
        # reach (as on macOS), and the host gives its output up. Either
        # way the task ends soon after its program, and the host keeps no
        # descriptor or thread for it.
        cases = [
            # name, the child keeps the mark, the host stops it
            ("with the mark", "setsid", PROC_SHOWN),
            ("without the mark", "setsid-unmarked", False),
        ]
        for name, kind, stopped in cases:
            with self.subTest(name):
                self._cleanup()
                if os.path.exists(self.log):
                    os.unlink(self.log)
                host = self.start(FAKE_CHILD=kind)
                host.call(work="agent-tasks")  # the host is up
                if PROC_SHOWN:
                    base = descriptors_and_threads(host.proc.pid)
                for n in range(3):
                    task = self.run_task(host, text="tarefa %d" % n)
                    done = host.wait_state(task["id"], "done")
                    start = self.events("start")[-1]
                    end = self.events("end")[-1]
                    self.addCleanup(kill_quietly, start["child"])
                    # Ended soon after the program (whole seconds, on a
                    # busy machine): not held up by the output left open.
                    self.assertLess(done["ended"] - int(end["time"]), 5)
                    self.assertEqual(alive(start["child"]), not stopped)
                    if PROC_SHOWN:
                        wait_until(lambda: descriptors_and_threads(
                            host.proc.pid) == base, "the task's descriptors "
                            "and threads to be freed")
                        # The orphans that came to the host are reaped.
                        wait_until(lambda: not zombie_children(
                            host.proc.pid), "the host to reap its orphans")
                self.assertEqual(host.end(), 0)

    @unittest.skipUnless(hasattr(resource, "prlimit") and PROC_SHOWN,
                         "no way here to count another process's "
                         "descriptors")
    def test_running_out_of_descriptors_fails_one_task_only(self):
        # The host's descriptor limit lowered from outside to just above
        # what it holds: each task either runs or fails with a reason, its
        # descriptors are freed, and the next task runs.
        host = self.start()
        warm = self.run_task(host, text="aquecer")
        host.wait_state(warm["id"], "done")
        pid = host.proc.pid
        base = descriptors_and_threads(pid)
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        highest = max(int(n) for n in os.listdir("/proc/%d/fd" % pid))
        failed = 0
        for extra in range(1, 10):
            with self.subTest(extra=extra):
                resource.prlimit(pid, resource.RLIMIT_NOFILE,
                                 (highest + extra, hard))
                task = self.run_task(host, text="limite %d" % extra)
                ended = host.wait_state(task["id"], "done", "failed")
                resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
                if ended["state"] == "failed":
                    failed += 1
                    self.assertTrue(ended["reason"])
                wait_until(lambda: descriptors_and_threads(pid) == base,
                           "the task's descriptors to be freed")
                after = self.run_task(host, text="depois %d" % extra)
                self.assertEqual(host.wait_state(after["id"], "done",
                                                 "failed")["state"], "done")
        self.assertGreater(failed, 0)
        self.assertEqual(host.end(), 0)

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


class HostEndTest(HostCase):
    """A host that ends, by a signal or a kill, with a task running."""

    def test_no_process_of_a_task_outlives_its_host(self):
        cases = [
            ("SIGKILL", signal.SIGKILL),
            ("SIGTERM", signal.SIGTERM),
            ("SIGHUP", signal.SIGHUP),
        ]
        for name, signo in cases:
            with self.subTest(name):
                self._cleanup()  # a failed case leaves its host running
                if os.path.exists(self.log):
                    os.unlink(self.log)
                host = self.start(FAKE_CHILD="1")
                running = self.run_task(host, text="demore")
                queued = self.run_task(host, text="depois de " + name)
                [old] = wait_until(lambda: self.events("start"), "the task")
                host.proc.send_signal(signo)
                self.assertEqual(host.proc.wait(BOUND),
                                 0 if signo != signal.SIGKILL else -signo)
                if signo == signal.SIGKILL:
                    # The program ends with its host (a parent-death
                    # signal); what it left running waits for the next
                    # host.
                    wait_until(lambda: not alive(old["pid"]),
                               "the program to end with its host")
                    self.assertTrue(alive(old["child"]))
                    self.assertEqual(self.stored()[-2]["state"], "running")

                host = self.start(FAKE_CHILD="1")
                self.assertEqual(host.task(running["id"])["state"],
                                 "interrupted")
                if signo == signal.SIGKILL and not PROC_SHOWN:
                    # Without /proc the new host can neither prove the
                    # group is the task's nor see the task's mark: it
                    # signals nothing.
                    self.assertTrue(alive(old["child"]))
                    os.kill(old["child"], signal.SIGKILL)
                    wait_until(lambda: not alive(old["child"]),
                               "the left child to end")
                self.assertFalse(alive(old["pid"]))
                self.assertFalse(alive(old["child"]))
                host.wait_state(queued["id"], "done")
                # The queued task started after the old one was stopped.
                starts = self.events("start")
                self.assertEqual([e["message"] for e in starts],
                                 ["demore", "depois de " + name])
                if signo != signal.SIGKILL:
                    [term] = [e for e in self.events("term")
                              if e["pid"] == old["pid"]]
                    self.assertLess(term["time"], starts[1]["time"])
                self.assertEqual(host.end(), 0)

    def test_a_recorded_group_that_another_program_took_is_left_alone(self):
        # A group in a session of its own takes the recorded group's
        # number: a leader, which may carry the task's mark, and a member
        # that never does. The group is signalled only when proved to be
        # the task's (same boot, the leader's recorded start time and,
        # where /proc shows it, the mark), so the member ends only then;
        # the proof needs what the system shows, so with /proc hidden it
        # never does. A process that carries the mark is the task's
        # wherever it is, and is stopped where /proc shows it.
        host_service = load_module()
        boot = host_service.boot_id()
        cases = [
            # name, the leader carries the task's mark, recorded boot,
            # recorded start time right, the group proved
            ("another program", False, boot, True, False),
            ("an earlier boot", True, "outro-boot", True, False),
            ("another start time", True, boot, False, False),
            ("no recorded start time", True, boot, None, False),
            ("the task's own", True, boot, True, PROC_SHOWN),
        ]
        for name, marked, recorded_boot, right_start, proved in cases:
            with self.subTest(name):
                self._cleanup()
                shutil.rmtree(self.state, ignore_errors=True)
                host = self.start()
                task = self.run_task(host, text="nunca",
                                     after=int(time.time()) + 3600)
                self.assertEqual(host.end(), 0)
                env = dict(os.environ)
                if marked:
                    env["NUVRA_AGENT_TASK"] = task["id"]
                leader = subprocess.Popen(
                    ["sh", "-c", "env -u NUVRA_AGENT_TASK sleep 60 & "
                     "echo $!; exec sleep 60"], env=env,
                    stdout=subprocess.PIPE, start_new_session=True)
                member = int(leader.stdout.readline())
                leader.stdout.close()
                self.addCleanup(leader.wait)
                self.addCleanup(os.killpg, leader.pid, signal.SIGKILL)
                started = host_service.start_time(leader.pid)
                if right_start is False:
                    started = started + "0" if started else "ticks:1"
                elif right_start is None:
                    started = ""
                db = sqlite3.connect(os.path.join(self.state, "tasks.db"))
                with db:
                    db.execute("UPDATE tasks SET state = 'running', "
                               "pgid = ?, boot = ?, leader = ?",
                               (leader.pid, recorded_boot, started))
                db.close()
                host = self.start()
                self.assertEqual(host.task(task["id"])["state"],
                                 "interrupted")
                self.assertEqual(alive(member), not proved)
                if marked and PROC_SHOWN:
                    self.assertIsNotNone(leader.poll())
                else:
                    self.assertIsNone(leader.poll())
                self.assertEqual(self.events(), [])
                self.assertEqual(host.end(), 0)
                # Nothing of the group stays recorded.
                [row] = self.stored()
                self.assertEqual((row["pgid"], row["boot"], row["leader"]),
                                 (0, "", ""))

    def test_a_second_host_on_the_same_folder_is_refused(self):
        first = self.start()
        task = self.run_task(first, text="primeira")
        second = self.start()
        self.assertEqual(second.proc.wait(BOUND), 1)
        second.wait_error("outro serviço de agente já usa a pasta de estado")
        # The first goes on.
        first.wait_state(task["id"], "done")
        self.assertEqual(first.end(), 0)
        third = self.start()
        self.assertEqual(third.task(task["id"])["state"], "done")


@unittest.skipUnless(hasattr(resource, "prlimit"),
                     "no way here to make another process's writes fail")
class FailedSaveTest(HostCase):
    """Saves that fail: the host's file size limit set to 0 from outside,
    as a full disk would."""

    def fail_saves(self, host, failing):
        limit = 0 if failing else resource.RLIM_INFINITY
        _, hard = resource.prlimit(host.proc.pid, resource.RLIMIT_FSIZE)
        resource.prlimit(host.proc.pid, resource.RLIMIT_FSIZE, (limit, hard))

    def test_nothing_runs_twice_and_a_cancelled_task_never_runs(self):
        later = lambda: int(time.time()) + 3600  # noqa: E731
        saved = "não foi possível gravar a lista de tarefas"

        def new_task(host, ids):
            self.fail_saves(host, True)
            self.assertEqual(host.ask(work="agent-run", text="nova"),
                             NOT_SAVED)
            self.assertEqual(host.call(work="agent-tasks")[1], [])
            self.fail_saves(host, False)

        def cancel(host, ids):
            ids.append(self.run_task(host, text="cancele", after=later())["id"])
            self.fail_saves(host, True)
            self.assertEqual(host.ask(work="agent-cancel", target=ids[0]),
                             NOT_SAVED)
            self.assertEqual(host.task(ids[0])["state"], "queued")
            self.fail_saves(host, False)
            status, data = host.call(work="agent-cancel", target=ids[0])
            self.assertEqual(data["state"], "cancelled")

        def start(host, ids):
            with open(os.path.join(self.dir.name, "termine"), "w"):
                pass  # the task ends as soon as it runs
            ids.append(self.run_task(host, text="comece",
                                     after=int(time.time()) + 2)["id"])
            self.fail_saves(host, True)
            host.wait_error(saved)
            host.wait_error(saved)  # tried again, still not started
            self.assertEqual(host.task(ids[0])["state"], "queued")
            self.assertEqual(self.events("start"), [])
            self.fail_saves(host, False)
            host.wait_state(ids[0], "done")

        def end(host, ids):
            until = os.path.join(self.dir.name, "termine")
            ids.append(self.run_task(host, text="termine")["id"])
            wait_until(lambda: self.events("start"), "the task")
            self.fail_saves(host, True)
            with open(until, "w"):
                pass
            host.wait_error(saved)
            host.wait_error(saved)  # tried again
            self.assertEqual(host.task(ids[0])["state"], "running")
            self.fail_saves(host, False)
            host.wait_state(ids[0], "done")

        cases = [
            ("new task", new_task, [], 0),
            ("cancel", cancel, ["cancelled"], 0),
            ("start", start, ["done"], 1),
            ("end", end, ["done"], 1),
        ]
        for name, act, states, runs in cases:
            with self.subTest(name):
                for path in (self.log, os.path.join(self.dir.name, "termine")):
                    if os.path.exists(path):
                        os.unlink(path)
                shutil.rmtree(self.state, ignore_errors=True)
                host = self.start(
                    FAKE_UNTIL=os.path.join(self.dir.name, "termine"))
                host.call(work="agent-tasks")  # the host is up
                ids = []
                act(host, ids)
                # A host killed outright, then a new one.
                host.proc.kill()
                host.proc.wait()
                self.assertEqual([t["state"] for t in self.stored()], states)
                host = self.start()
                status, listed = host.call(work="agent-tasks")
                self.assertEqual([t["state"] for t in listed], states)
                self.assertEqual(len(self.events("start")), runs)
                self.assertEqual(host.end(), 0)
                self.assertEqual(len(self.events("start")), runs)


class StateTest(HostCase):
    """The task list in the state folder."""

    def test_list_survives_a_restart(self):
        umask = os.umask(0o022)  # as most users have it
        self.addCleanup(os.umask, umask)
        host = self.start()
        first = self.run_task(host, text="um", key="k1")
        # The list's write-ahead log, made while the host runs, is private.
        wal = os.path.join(self.state, "tasks.db-wal")
        self.assertEqual(stat.S_IMODE(os.stat(wal).st_mode), 0o600)
        second = self.run_task(host, text="dois")
        host.wait_state(second["id"], "done")
        _, before = host.call(work="agent-tasks")
        output = host.task(first["id"])["output"]
        self.assertEqual(host.end(), 0)

        mode = stat.S_IMODE(os.stat(self.state).st_mode)
        self.assertEqual(mode, 0o700)
        for name in ("tasks.db",
                     os.path.join("output", first["id"] + ".log")):
            path = os.path.join(self.state, name)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, name)
        self.assertEqual(
            stat.S_IMODE(os.stat(os.path.dirname(self.state)).st_mode), 0o700)
        self.assertEqual([n for n in os.listdir(self.state) if n not in (
            "tasks.db", "tasks.db-wal", "host.lock", "output")], [])

        host = self.start()
        _, after = host.call(work="agent-tasks")
        self.assertEqual(after, before)
        self.assertEqual(host.task(first["id"])["output"], output)
        # Keys survive too.
        self.assertEqual(self.run_task(host, text="um", key="k1")["id"],
                         first["id"])
        self.assertEqual(len(self.events("start")), 2)

    def test_list_shows_the_newest_fifty(self):
        tasks = [{"id": "%032x" % n, "key": "", "state": "done",
                  "agent": "plan",
                  "model": {"id": "longcat-2.5-free",
                            "providerID": "opencode"},
                  "text": "  tarefa %d\nresto" % n, "created": 1000 + n,
                  "after": 0, "started": 1000 + n, "ended": 1001 + n,
                  "reason": ""} for n in range(60)]
        self.write_old_list(tasks)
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
        self.write_old_list(bad)
        stray = os.path.join(self.state, "output", "1" * 32 + ".log")
        with open(stray, "w") as f:
            f.write("sobra")
        host = self.start()
        _, listed = host.call(work="agent-tasks")
        self.assertEqual([t["id"] for t in listed], ["c" * 32])
        self.assertFalse(os.path.exists(stray))

    def test_unreadable_list_is_set_aside_beside_an_earlier_one(self):
        os.makedirs(os.path.join(self.state, "output"))
        path = os.path.join(self.state, "tasks.json")
        with open(path, "w") as f:
            f.write('{"tasks": [')
        log = self.earlier_bad_and_lost_log(path)
        host = self.start()
        self.assertEqual(host.ask(work="agent-tasks"),
                         '{"status":200,"data":[]}')
        with open(path + ".bad") as f:
            self.assertEqual(f.read(), "antes")
        with open(path + ".bad.1") as f:
            self.assertEqual(f.read(), '{"tasks": [')
        # The logs of a list that was set aside stay for a look.
        self.assertTrue(os.path.exists(log))
        self.run_task(host, text="nova")
        self.assertEqual(host.end(), 0)
        self.assertEqual(len(self.stored()), 1)
        self.assertFalse(os.path.exists(path))

    def test_unreadable_database_is_set_aside_and_a_transient_error_kept(
            self):
        os.makedirs(self.state)
        path = os.path.join(self.state, "tasks.db")
        with open(path, "wb") as f:
            f.write(b"isto n\xc3\xa3o \xc3\xa9 um banco" * 100)
        host = self.start()
        self.run_task(host, text="nova")
        self.assertEqual(host.end(), 0)
        with open(path + ".bad", "rb") as f:
            self.assertTrue(f.read().startswith(b"isto n"))
        self.assertEqual(len(self.stored()), 1)

        # A list that cannot be opened (here a folder in its place, as a
        # read error would) ends the host and stays as it is.
        os.rename(path, path + ".kept")
        os.mkdir(path)
        host = self.start()
        self.assertEqual(host.proc.wait(BOUND), 1)
        self.assertTrue(os.path.isdir(path))
        self.assertFalse(os.path.exists(path + ".bad.1"))
        os.rmdir(path)
        os.rename(path + ".kept", path)
        self.assertEqual(len(self.stored()), 1)

    def test_damaged_database_is_set_aside_and_the_host_starts_empty(self):
        # A list that opens and fails only when its rows are read.
        tasks = [{"id": "%032x" % n, "key": "", "state": "done",
                  "agent": "plan",
                  "model": {"id": "longcat-2.5-free",
                            "providerID": "opencode"},
                  "text": "tarefa %d " % n + "x" * 3000, "created": 1000 + n,
                  "after": 0, "started": 1000 + n, "ended": 1001 + n,
                  "reason": ""} for n in range(60)]
        self.write_old_list(tasks)
        host = self.start()
        self.assertEqual(len(host.call(work="agent-tasks")[1]), 50)
        self.assertEqual(host.end(), 0)
        path = os.path.join(self.state, "tasks.db")
        db = sqlite3.connect(path)
        page = db.execute("PRAGMA page_size").fetchone()[0]
        root = db.execute("SELECT rootpage FROM sqlite_master "
                          "WHERE name = 'tasks'").fetchone()[0]
        db.close()
        with open(path, "r+b") as f:
            f.seek(page * (root - 1))
            f.write(b"\x07" * 12)  # the table's first page, unreadable
        log = self.earlier_bad_and_lost_log(path)

        host = self.start()
        self.assertEqual(host.ask(work="agent-tasks"),
                         '{"status":200,"data":[]}')
        host.wait_error("lista de tarefas danificada")
        self.assertTrue(os.path.exists(log))  # kept for a look
        task = self.run_task(host, text="nova")
        host.wait_state(task["id"], "done")
        self.assertEqual(host.end(), 0)
        # The next host starts from the new list.
        host = self.start()
        self.assertEqual(host.task(task["id"])["state"], "done")
        task = self.run_task(host, text="nova")
        host.wait_state(task["id"], "done")
        self.assertEqual(host.end(), 0)
        with open(path + ".bad") as f:
            self.assertEqual(f.read(), "antes")
        with open(path + ".bad.1", "rb") as f:
            self.assertEqual(f.read(16), b"SQLite format 3\0")
        self.assertFalse(os.path.exists(path + ".bad.2"))
        self.assertEqual([t["text"] for t in self.stored()], ["nova", "nova"])

    def test_links_in_the_state_folder_are_refused(self):
        elsewhere = os.path.join(self.dir.name, "outra")
        cases = [
            ("the state folder", self.state, True),
            ("the output folder", os.path.join(self.state, "output"), True),
            ("the list", os.path.join(self.state, "tasks.db"), False),
            ("the list's log", os.path.join(self.state, "tasks.db-wal"),
             False),
        ]
        for name, link, to_folder in cases:
            with self.subTest(name):
                if os.path.islink(self.state):
                    os.unlink(self.state)
                shutil.rmtree(self.state, ignore_errors=True)
                shutil.rmtree(elsewhere, ignore_errors=True)
                os.makedirs(elsewhere, 0o755)
                kept = os.path.join(elsewhere, "de outra pessoa.txt")
                with open(kept, "w") as f:
                    f.write("fica")
                os.makedirs(os.path.dirname(link), exist_ok=True)
                os.symlink(elsewhere if to_folder else kept, link)
                host = self.start()
                self.assertEqual(host.proc.wait(BOUND), 1)
                host.wait_error("pasta de estado inutilizável")
                with open(kept) as f:
                    self.assertEqual(f.read(), "fica")
                self.assertEqual(os.listdir(elsewhere), ["de outra pessoa.txt"])
                self.assertEqual(stat.S_IMODE(os.stat(elsewhere).st_mode),
                                 0o755)
                self.assertEqual(stat.S_IMODE(os.stat(kept).st_mode) & 0o077,
                                 0o044)

    def test_unusable_state_folder_ends_the_host(self):
        os.makedirs(os.path.dirname(self.state))
        with open(self.state, "w") as f:
            f.write("não é uma pasta")
        host = self.start()
        self.assertEqual(host.proc.wait(BOUND), 1)


class ListTest(HostCase):
    """The task list at its largest, and under kills."""

    def test_list_at_its_limit_reloads_whole(self):
        # The largest list: 180 ended tasks and 20 waiting, each with the
        # longest instruction, in characters that the earlier version's file
        # wrote six bytes each (past its own read limit).
        text = "\u0001" * 15999 + "a"
        def entry(n, state):
            return {"id": "%032x" % n, "key": "k%d" % n, "state": state,
                    "agent": "plan",
                    "model": {"id": "longcat-2.5-free",
                              "providerID": "opencode"},
                    "text": text, "created": 1000 + n,
                    "after": 4000000000 if state == "queued" else 0,
                    "started": 0, "ended": 0, "reason": ""}
        tasks = ([entry(n, "done") for n in range(180)]
                 + [entry(n, "queued") for n in range(180, 200)])
        self.write_old_list(tasks)
        self.assertGreater(
            os.path.getsize(os.path.join(self.state, "tasks.json")), 16 << 20)
        for _ in range(2):  # taken in, then read back
            host = self.start()
            self.assertEqual(host.task("%032x" % 199)["text"], text)
            self.assertEqual(host.end(), 0)
            stored = self.stored()
            self.assertEqual([t["id"] for t in stored],
                             [t["id"] for t in tasks])
            self.assertTrue(all(t["text"] == text for t in stored))
        self.assertFalse(os.path.exists(
            os.path.join(self.state, "tasks.json")))
        # One more: the oldest ended task leaves, and the list stays whole.
        host = self.start()
        status, data = host.call(work="agent-cancel", target="%032x" % 199)
        self.assertEqual(data["state"], "cancelled")
        self.run_task(host, text=text, after=4000000000)
        self.assertEqual(host.end(), 0)
        stored = self.stored()
        self.assertEqual(len(stored), 200)
        self.assertEqual(stored[0]["id"], "%032x" % 1)

    def test_a_kill_during_a_save_leaves_the_list_old_or_new(self):
        rng = random.Random()
        host = self.start()
        answered = {}  # task id -> the state its last answer gave
        for round in range(8):
            host.call(work="agent-tasks")  # the host is up
            killer = threading.Timer(rng.uniform(0.0, 0.3), host.proc.kill)
            killer.start()
            inflight = None  # the change asked for and not yet answered
            try:
                for n in range(1000):
                    inflight = ("new", "queued")
                    status, data = host.call(
                        work="agent-run", text="r%d n%d" % (round, n),
                        after=int(time.time()) + 3600)
                    answered[data["id"]] = "queued"
                    inflight = (data["id"], "cancelled")
                    status, data = host.call(work="agent-cancel",
                                             target=data["id"])
                    answered[data["id"]] = "cancelled"
                    inflight = None
            except (AssertionError, BrokenPipeError):
                pass  # killed while it read or answered
            killer.join()
            host.proc.wait()
            # The list is whole (its check passes) and holds every answered
            # change; the one in flight is there whole or not at all.
            stored = {t["id"]: t["state"] for t in self.stored()}
            if inflight and inflight[0] == "new":
                extra = set(stored) - set(answered)
                self.assertLessEqual(len(extra), 1)
                for task_id in extra:
                    self.assertEqual(stored[task_id], "queued")
                    answered[task_id] = "queued"
            elif inflight and stored.get(inflight[0]) == inflight[1]:
                answered[inflight[0]] = inflight[1]
            # Past 200 tasks the oldest ended ones leave, and only they.
            ended = [i for i in answered if answered[i] == "cancelled"]
            gone = [i for i in answered if i not in stored]
            self.assertEqual(gone, ended[:len(gone)])
            for task_id in gone:
                del answered[task_id]
            self.assertEqual(stored, answered)
            host = self.start()
        self.assertEqual(len(host.call(work="agent-tasks")[1]),
                         min(50, len(answered)))
        self.assertEqual(self.events(), [])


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

    def test_output_reads_without_terminal_control_sequences(self):
        host_service = load_module()
        cases = [
            ("colour", b"\x1b[1;31mvermelho\x1b[0m fim\n", "vermelho fim\n"),
            ("colours of opencode run",
             b"\x1b[0m\n> plan \xc2\xb7 tiny\n\x1b[91m\x1b[1mError: \x1b[0mfalhou\n",
             "\n> plan \u00b7 tiny\nError: falhou\n"),
            ("window title by BEL", b"\x1b]0;t\xc3\xadtulo\x07texto", "texto"),
            ("link by ST", b"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\.",
             "link."),
            ("cursor moves and erase", b"a\x1b[2K\x1b[1Gb\x1b[?25l", "ab"),
            ("charset and keypad", b"\x1b(Bx\x1b=y", "xy"),
            ("carriage returns", b"1/3\r2/3\r3/3\r\nfeito\r\n",
             "1/3\n2/3\n3/3\nfeito\n"),
            ("other controls", b"a\x00b\x07c\x08d\te\x7f", "abcd\te"),
            ("sequence cut at the end", b"texto\x1b[3", "texto"),
            ("plain text stays", "olá\n\tmundo 😀\n".encode(),
             "olá\n\tmundo 😀\n"),
        ]
        for name, data, expected in cases:
            with self.subTest(name):
                text = host_service.tail_text(
                    host_service.plain_output(data))
                self.assertEqual(text, expected)

    def test_a_long_answer_is_written_whole_by_short_writes(self):
        # The raw standard output may take part of a write (a signal in a
        # long answer); the rest must follow.
        host_service = load_module()
        import io

        class Short(io.RawIOBase):
            def __init__(self):
                self.data = bytearray()

            def writable(self):
                return True

            def write(self, view):
                taken = bytes(view[:4093])
                self.data += taken
                return len(taken)

        class Answers:
            def handle_line(self, line):
                return 200, {"text": "é" * 70000}

        sink = Short()
        host_service.serve(Answers(), io.BytesIO(b"{}\n{}\n"), sink)
        lines = bytes(sink.data).split(b"\n")
        self.assertEqual(lines[2:], [b""])
        for line in lines[:2]:
            self.assertEqual(json.loads(line),
                             {"status": 200, "data": {"text": "é" * 70000}})

    def test_a_scheduled_task_is_looked_at_every_minute(self):
        # The wait's clock stops while the computer sleeps: the host wakes
        # at least every minute and looks at the wall clock again.
        host_service = load_module()
        now = 1_800_000_000

        def queued(after):
            return host_service.Task(state="queued", after=after)

        cases = [
            ("due in two hours", [queued(now + 7200)], None, 60.0),
            ("due in ten seconds", [queued(now + 10)], None, 10.0),
            ("due while asleep", [queued(now - 5)], 0, None),
            ("nothing queued", [], None, None),
        ]
        for name, tasks, due, wait in cases:
            with self.subTest(name):
                task, left = host_service.next_due(tasks, now)
                self.assertIs(task, tasks[due] if due is not None else None)
                self.assertEqual(left, wait)

    def test_what_macos_tells_of_boots_and_start_times(self):
        # Where /proc is missing the host reads `sysctl -n kern.boottime`
        # and `ps -o lstart= -p PID`; what cannot be read proves nothing.
        host_service = load_module()
        boot = host_service.boot_from_boottime(
            "{ sec = 1797565000, usec = 123456 } Fri Dec 18 02:56:40 2026\n")
        self.assertEqual(boot, "boottime:1797565000")
        for name, text in [("empty", ""), ("another form", "1797565000\n"),
                           ("an error", "sysctl: unknown oid\n")]:
            with self.subTest(name):
                self.assertEqual(host_service.boot_from_boottime(text), "")
        cases = [
            # The boot time moves a little when the clock is set; another
            # boot is never that close.
            ("the same", boot, boot, True),
            ("set a second back", boot, "boottime:1797564999", True),
            ("another boot", boot, "boottime:1797561000", False),
            ("none recorded", "", boot, False),
            ("none now", boot, "", False),
            ("nothing either side", "", "", False),
            ("a Linux boot id", "5b2c-...", boot, False),
        ]
        for name, recorded, current, same in cases:
            with self.subTest(name):
                self.assertEqual(host_service.same_boot(recorded, current),
                                 same)
        self.assertEqual(
            host_service.start_from_lstart("Fri Dec 18 03:38:48 2026\n"),
            "lstart:Fri Dec 18 03:38:48 2026")
        self.assertEqual(
            host_service.start_from_lstart("  Fri Dec  8 03:38:48 2026"),
            "lstart:Fri Dec 8 03:38:48 2026")
        self.assertEqual(host_service.start_from_lstart(""), "")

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
