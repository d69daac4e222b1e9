"""Black-box tests with a released OpenCode (1.x) and a fake model.

The agent host (build/host_service.py) runs its tasks through the real
`opencode run`, whose model is the fake of fake_model.py, set up by the
project's opencode.json. The connector, with that OpenCode as the only one
on the PATH, must refuse it: it is not OpenCode V2.

Run by scripts/real_opencode.sh, which installs the program and names it:
    REAL_OPENCODE  the OpenCode executable
    HOST_SERVICE   the agent-host script of the build
    CONNECTOR      the built nuvra-connector
Every OpenCode child gets a fresh home and the switches that keep it off
the network (no update check, no model list download, no sharing); the
script also runs the tests in a network namespace with only loopback when
the system allows it.
"""

import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_model  # noqa: E402

OPENCODE = os.environ.get("REAL_OPENCODE", "")
HOST_SERVICE = os.environ.get("HOST_SERVICE", "")
CONNECTOR = os.environ.get("CONNECTOR", "")
BOUND = 60.0  # seconds; a real OpenCode starts slowly on a busy machine

NOT_V2 = "esse executável não é o OpenCode V2"
MODEL = "fake/" + fake_model.MODEL_ID

# Switches of OpenCode that keep it from reaching out.
QUIET_OPENCODE = {
    "OPENCODE_DISABLE_AUTOUPDATE": "1",
    "OPENCODE_DISABLE_MODELS_FETCH": "1",
    "OPENCODE_DISABLE_SHARE": "1",
    "OPENCODE_DISABLE_LSP_DOWNLOAD": "1",
    "OPENCODE_DISABLE_DEFAULT_PLUGINS": "1",
    "OPENCODE_DISABLE_CLAUDE_CODE": "1",
    "NO_COLOR": "1",
}


def wait_until(predicate, what, bound=BOUND):
    """Checks `predicate` every 50 ms until it holds; fails after `bound`."""
    end = time.monotonic() + bound
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("waited too long for " + what)
        time.sleep(0.05)


def marked_processes(marker):
    """Pids of the processes whose environment carries marker=1."""
    needle = (marker + "=1").encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if needle in env:
            found.append(int(name))
    return found


class Home:
    """A fresh home, project and other folder; the environment of a run in
    which PWD names the other folder, as when the connector was started
    from the user's home."""

    def __init__(self, test):
        tmp = tempfile.TemporaryDirectory(prefix="real-opencode-")
        test.addCleanup(tmp.cleanup)
        self.root = os.path.realpath(tmp.name)
        self.home = os.path.join(self.root, "home")
        self.project = os.path.join(self.root, "projeto")
        self.other = os.path.join(self.root, "outra")
        for d in (self.home, self.project, self.other):
            os.makedirs(d)
        # Marks every process of this run, so the test can find what is left.
        self.marker = "NUVRA_LANE_" + uuid.uuid4().hex
        self.env = {
            "HOME": self.home,
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "PWD": self.other,
            "LANG": "C.UTF-8",
            "TERM": "dumb",
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            self.marker: "1",
        }
        self.env.update(QUIET_OPENCODE)

    def configure(self, base_url):
        """The project's opencode.json with the fake model as its model."""
        with open(os.path.join(self.project, "opencode.json"), "w") as f:
            json.dump(fake_model.project_config(base_url), f)

    def left_running(self):
        return marked_processes(self.marker)


class Host:
    """host_service.py driven over its standard input and output."""

    def __init__(self, home):
        state = os.path.join(home.root, "agents", "ab" * 32)
        argv = [sys.executable, "-I", "-u", HOST_SERVICE,
                "--project", home.project, "--state", state,
                "--opencode", OPENCODE, "--model", MODEL,
                "--free-model", MODEL]
        self.proc = subprocess.Popen(argv, cwd=home.other, env=home.env,
                                     stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def call(self, **job):
        job.setdefault("id", uuid.uuid4().hex)
        self.proc.stdin.write(json.dumps(job).encode() + b"\n")
        self.proc.stdin.flush()
        line = self.lines.get(timeout=BOUND)
        if line is None:
            raise AssertionError("the host ended instead of answering")
        answer = json.loads(line)
        return answer["status"], answer["data"]

    def run(self, text):
        status, task = self.call(work="agent-run", text=text, agent="plan")
        assert status == 200, task
        return task

    def task(self, target):
        status, task = self.call(work="agent-task", target=target)
        assert status == 200, task
        return task

    def wait_state(self, target, *states):
        def reached():
            task = self.task(target)
            return task if task["state"] in states else None
        return wait_until(reached, "the task to be " + "/".join(states))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(BOUND)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


@unittest.skipUnless(OPENCODE and HOST_SERVICE,
                     "REAL_OPENCODE and HOST_SERVICE name no programs")
class AgentHostTest(unittest.TestCase):
    """The agent host's tasks through the real `opencode run`."""

    def setUp(self):
        self.home = Home(self)
        self.model = fake_model.FakeModel()
        self.addCleanup(self.model.stop)
        self.home.configure(self.model.base_url)
        self.host = Host(self.home)
        self.addCleanup(self.host.stop)

    def assert_clean_output(self, output):
        self.assertNotIn("\x1b", output)

    def test_task_is_done_with_the_models_reply_in_the_project(self):
        task = self.host.run("Resuma o projeto.")
        done = self.host.wait_state(task["id"], "done", "failed", "cancelled")
        self.assertEqual(done["state"], "done", done)
        self.assertIn(fake_model.REPLY, done["output"])
        self.assert_clean_output(done["output"])
        # The model was set up only in the project's opencode.json: with
        # the other folder as its folder OpenCode would not know it. Its
        # instructions name the folder it works in.
        system = json.dumps([m for r in self.model.requests
                             for m in r.get("messages", [])
                             if m.get("role") == "system"])
        self.assertIn(self.home.project, system)
        self.assertNotIn(self.home.other, system)

    def test_message_beginning_with_a_dash_reaches_the_model_as_text(self):
        text = "-v --help é uma pergunta"
        task = self.host.run(text)
        done = self.host.wait_state(task["id"], "done", "failed", "cancelled")
        self.assertEqual(done["state"], "done", done)
        # Not taken for options: the whole text reaches the model.
        texts = self.model.user_texts()
        self.assertTrue(any(text in t for t in texts), texts)

    def test_piped_instruction_reaches_the_model_whole(self):
        # The host gives `opencode run` no message argument (any user can
        # read a command line): the instruction goes on standard input,
        # lines, quotes, a shell's words and all, past a pipe's buffer.
        text = ("Primeira linha -v --help\n\n  \"aspas\" 'simples' $HOME "
                "`id` \\ fim\n" + "ção 😀 " * 2000 + "\núltima linha")
        task = self.host.run(text)
        done = self.host.wait_state(task["id"], "done", "failed", "cancelled")
        self.assertEqual(done["state"], "done", done)
        texts = self.model.user_texts()
        self.assertTrue(any(text in t for t in texts),
                        [t[:200] for t in texts])

    def test_task_the_model_fails_ends_failed_with_a_reason(self):
        self.model.fail_status = 400
        task = self.host.run("Isto vai falhar.")
        failed = self.host.wait_state(task["id"], "done", "failed",
                                      "cancelled")
        self.assertEqual(failed["state"], "failed", failed)
        self.assertTrue(failed["reason"], failed)
        self.assertIn("modelo falso: falha pedida pelo teste",
                      failed["output"])
        self.assert_clean_output(failed["output"])

    def test_cancel_of_a_running_task_leaves_no_process(self):
        self.model.hold = threading.Event()
        task = self.host.run("Demore.")
        self.assertTrue(self.model.wait_for_request(1, BOUND),
                        "the model was never asked")
        running = self.host.task(task["id"])
        self.assertEqual(running["state"], "running", running)
        self.assertTrue(self.home.left_running(), "no OpenCode runs")

        status, cancelled = self.host.call(work="agent-cancel",
                                           target=task["id"])
        self.assertEqual(status, 200, cancelled)
        self.assertEqual(cancelled["state"], "cancelled")
        # Only the host itself is left of this run.
        wait_until(lambda: self.home.left_running() == [self.host.proc.pid],
                   "the task's processes to end")
        self.assertEqual(self.host.task(task["id"])["state"], "cancelled")


@unittest.skipUnless(OPENCODE and CONNECTOR,
                     "REAL_OPENCODE and CONNECTOR name no programs")
class ConnectorStartTest(unittest.TestCase):
    """The connector's start-up with OpenCode 1.x as the only OpenCode."""

    def test_older_opencode_is_refused_and_nothing_is_left_running(self):
        # Found on the PATH, it counts as no OpenCode at all (the line that
        # passes it over names the file and its version); located by the
        # user, it is refused as not OpenCode V2.
        cases = [
            ("found on the PATH", False,
             ["foi ignorado: a versão é 1.", "instale o OpenCode V2 em "]),
            ("located by the user", True, [NOT_V2]),
        ]
        for name, located, texts in cases:
            with self.subTest(name):
                home = Home(self)
                bin_dir = os.path.join(home.root, "bin")
                os.makedirs(bin_dir)
                os.symlink(OPENCODE, os.path.join(bin_dir, "opencode"))
                # The set-up answered before: terms accepted, the project
                # chosen.
                nuvra = os.path.join(home.home, ".config", "Nuvra")
                os.makedirs(nuvra, 0o700)
                prefs = os.path.join(nuvra, "preferences.json")
                stored = {"project": home.project, "build": False,
                          "terms": 1, "managed": False, "autostart": False}
                if located:
                    stored["opencode"] = os.path.join(bin_dir, "opencode")
                with open(os.open(prefs, os.O_WRONLY | os.O_CREAT, 0o600),
                          "w") as f:
                    json.dump(stored, f)
                env = dict(home.env, PATH=bin_dir + ":/usr/bin:/bin")
                ran = subprocess.run([CONNECTOR], cwd=home.other, env=env,
                                     stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=BOUND)
                said = (ran.stdout + ran.stderr).decode("utf-8", "replace")
                self.assertEqual(ran.returncode, 1, said)
                for text in texts:
                    self.assertIn(text, said)
                self.assertEqual(home.left_running(), [],
                                 "processes left running")


if __name__ == "__main__":
    unittest.main()
