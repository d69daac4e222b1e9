#!/usr/bin/env python3
"""The Nuvra agent host: long OpenCode tasks for the phone app.

The connector starts this script once and keeps it running:

    python3 -I -u host_service.py --project ROOT --state DIR --opencode EXE
        --model PROVIDER/MODEL [--free-model PROVIDER/MODEL]...
        [--model-efforts JSON] [--build]

The connector writes one JSON job per line on standard input (a whole job
of the central: key, target, after, delivery, id, work, sid, agent, text,
model) and reads exactly one line back for each, {"status": S, "data": D}
with S 200, 400 or 502. Every job is answered at once: a job never waits for a
task. The kinds:

    agent-run     start a task: `text` is the instruction, `agent` "plan" or
                  "build" (build only with --build), `model` one of the free
                  models, `key` an idempotency key, `after` the earliest
                  start in Unix seconds; answers the task
    agent-tasks   the tasks, newest first, at most 50
    agent-task    the task named by `target`, with the end of its output
    agent-cancel  stops the task named by `target`; answers the task

A task runs `EXE run --model PROVIDER/MODEL --agent AGENT MESSAGE` in the
project folder, without a shell, its output captured to a file under the
state folder. One task runs at a time; the others wait in the order they
came. The task list is kept in the state folder and survives restarts; a
task that was running when its host ended reads "interrupted" afterwards.
The host ends when its input ends, after stopping the running task.

Standard library only, and one file: the interpreter runs in isolated mode,
so nothing beside this file can be imported.
"""

import argparse
import json
import os
import re
import secrets
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import traceback

# Product values. The durations that tests shorten are command-line options.
TIME_LIMIT = 1800.0  # seconds a task may run
GRACE = 3.0  # seconds between terminate and kill; the connector waits 7 s
KILL_WAIT = 2.0  # seconds to wait for the exit after a kill

MAX_LINE = 1 << 20  # bytes of one job line
MAX_TEXT = 16000  # characters of an instruction, as for a prompt
MAX_KEY = 200  # bytes of an idempotency key
TITLE_BYTES = 200  # bytes of the first line shown in the list
OUTPUT_TAIL = 16000  # bytes of output that "agent-task" shows
LIST_LIMIT = 50  # tasks that "agent-tasks" shows
MAX_QUEUED = 20  # tasks waiting to run
MAX_KEPT = 200  # tasks kept in the list; the oldest finished go first
MAX_STATE_FILE = 16 << 20  # bytes of the task list file
MAX_SLEEP = 3600.0  # longest single wait for a scheduled task

STATES = ("queued", "running", "done", "failed", "cancelled", "interrupted")
FINISHED = ("done", "failed", "cancelled", "interrupted")
AGENTS = ("plan", "build")
TASK_ID = re.compile(r"[a-f0-9]{32}")  # matched whole
INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1  # a job's numbers

TASKS_FILE = "tasks.json"
OUTPUT_DIR = "output"

# What the phone app reads.
INVALID = "Operação inválida."
MODE_REFUSED = "Modo não autorizado no PC."
NO_MODEL = (
    "Nenhum modelo gratuito disponível para essa escolha. "
    "Confira os modelos no OpenCode do PC."
)
NOT_FOUND = "Tarefa não encontrada."
QUEUE_FULL = "Há tarefas demais na fila do PC. Tente de novo mais tarde."
NOT_SAVED = "Não foi possível guardar a tarefa no PC."
HOST_FAILED = "O serviço de agente falhou nesta operação."

REASON_CANCELLED = "Tarefa cancelada."
REASON_INTERRUPTED = "O serviço de agente parou durante a tarefa."
REASON_TIME_LIMIT = "A tarefa passou do tempo limite."
REASON_NO_START = "Não foi possível iniciar o OpenCode."
REASON_EXIT = "O OpenCode terminou com o código {}."
REASON_SIGNAL = "O OpenCode foi encerrado pelo sinal {}."


def warn(text):
    """One line on standard error, which is the connector's own."""
    try:
        sys.stderr.write("host_service: " + text + "\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


# ----------------------------------------------------------------------------
# Command line


def model_ref(text):
    """PROVIDER/MODEL as (provider, model); the model id may hold "/"."""
    provider, slash, model = text.partition("/")
    if not slash or not provider or not model:
        raise argparse.ArgumentTypeError("esperado PROVEDOR/MODELO: " + text)
    return (provider, model)


def efforts_object(text):
    try:
        value = json.loads(text)
    except ValueError:
        value = None
    if not isinstance(value, dict):
        raise argparse.ArgumentTypeError("esperado um objeto JSON")
    return value


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not value > 0 or value > 1e7:
        raise argparse.ArgumentTypeError("esperado um número de segundos")
    return value


def parse_options(argv):
    parser = argparse.ArgumentParser(
        prog="host_service.py",
        description="Serviço de agente do Nuvra Connector.",
        allow_abbrev=False,
    )
    parser.add_argument("--project", required=True,
                        help="projeto compartilhado")
    parser.add_argument("--state", required=True, help="pasta de estado")
    parser.add_argument("--opencode", required=True,
                        help="executável do OpenCode")
    parser.add_argument("--model", required=True, type=model_ref,
                        help="modelo padrão, PROVEDOR/MODELO")
    parser.add_argument("--free-model", action="append", default=[],
                        type=model_ref, help="um modelo gratuito (repetível)")
    # Checked and kept: a job names no effort, so a task runs with the
    # model's own default.
    parser.add_argument("--model-efforts", type=efforts_object, default={},
                        help="esforços de cada modelo, objeto JSON")
    parser.add_argument("--build", action="store_true",
                        help="permite o agente build")
    parser.add_argument("--time-limit", type=seconds, default=TIME_LIMIT,
                        help="segundos que uma tarefa pode durar")
    parser.add_argument("--grace", type=seconds, default=GRACE,
                        help="segundos entre terminar e matar uma tarefa")
    return parser.parse_args(argv)


# ----------------------------------------------------------------------------
# Text helpers


def tail_text(data, limit=OUTPUT_TAIL):
    """The end of a task's output as text of at most `limit` UTF-8 bytes that
    starts at a character; malformed bytes read as U+FFFD."""

    def cut(raw):
        raw = raw[-limit:] if len(raw) > limit else raw
        skip = 0
        while skip < min(3, len(raw)) and 0x80 <= raw[skip] < 0xC0:
            skip += 1
        return raw[skip:]

    text = cut(data).decode("utf-8", "replace")
    encoded = text.encode("utf-8")
    if len(encoded) > limit:  # replacement characters took more room
        text = cut(encoded).decode("utf-8")
    return text


# Terminal control sequences: CSI (colours, cursor moves), OSC (titles,
# links) ended by BEL or ST, and the two-byte escapes. `opencode run` writes
# colours even into a file.
CONTROL_SEQUENCE = re.compile(
    rb"\x1b\[[0-?]*[ -/]*[@-~]"
    rb"|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)?"
    rb"|\x1b[()*+#%][ -~]"
    rb"|\x1b[@-Z\\-_]")


def strip_control(data):
    """The output without terminal control sequences; text and line breaks
    stay."""
    return CONTROL_SEQUENCE.sub(b"", data)


def first_line(text):
    """The first line with something in it, cut between characters."""
    line = text.strip().split("\n", 1)[0].strip()
    return line.encode("utf-8")[:TITLE_BYTES].decode("utf-8", "ignore")


def member(obj, name):
    """A member of a decoded object, its name matched in any letter case;
    None when absent."""
    if name in obj:
        return obj[name]
    low = name.lower()
    for key, value in obj.items():
        if key.lower() == low:
            return value
    return None


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def encodable(text):
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def reject_constant(name):
    raise ValueError("not JSON: " + name)


def encode_answer(status, data):
    """One compact answer line, "<", ">" and "&" escaped as the connector
    writes them."""
    text = json.dumps({"status": status, "data": data}, ensure_ascii=False,
                      separators=(",", ":"))
    text = (text.replace("<", "\\u003c").replace(">", "\\u003e")
            .replace("&", "\\u0026"))
    return text.encode("utf-8", "replace") + b"\n"


# ----------------------------------------------------------------------------
# Files


def make_private_dir(path):
    """Creates `path` and any missing parent with mode 0700; an existing
    state folder is narrowed to 0700 too."""
    path = os.path.abspath(path)
    missing = []
    head = path
    while not os.path.isdir(head):
        missing.append(head)
        parent = os.path.dirname(head)
        if parent == head:
            break
        head = parent
    for folder in reversed(missing):
        try:
            os.mkdir(folder, 0o700)
        except FileExistsError:
            pass
    if not os.path.isdir(path):
        raise NotADirectoryError("não é uma pasta: " + path)
    os.chmod(path, 0o700)


def write_atomic(path, data):
    """Replaces `path` by `data` in one rename: a private temporary file in
    the same folder, written, flushed to disk and moved over the target; the
    temporary file is removed on every way out."""
    folder = os.path.dirname(path)
    fd, temp = tempfile.mkstemp(dir=folder,
                                prefix="." + os.path.basename(path),
                                suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as out:
            os.fchmod(out.fileno(), 0o600)
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


def open_regular(path):
    """A regular file (not a link) opened for reading with its status, or
    None when there is no file."""
    # Without blocking, so that a FIFO in its place cannot hold the host up.
    flags = (os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK
             | getattr(os, "O_CLOEXEC", 0))
    try:
        fd = os.open(path, flags)
    except FileNotFoundError:
        return None
    f = os.fdopen(fd, "rb")
    st = os.fstat(f.fileno())
    if not stat.S_ISREG(st.st_mode):
        f.close()
        raise OSError("não é um arquivo comum: " + path)
    return f, st.st_size


def read_limited(path, limit):
    """The content of a regular file of at most `limit` bytes; None when
    there is no file."""
    opened = open_regular(path)
    if opened is None:
        return None
    f, size = opened
    with f:
        if size > limit:
            raise OSError("arquivo grande demais: " + path)
        return f.read()


def read_tail(path, limit):
    """The last `limit` bytes of a regular file and whether there was more
    before them; (b"", False) when there is no file."""
    opened = open_regular(path)
    if opened is None:
        return b"", False
    f, size = opened
    with f:
        f.seek(max(0, size - limit))
        return f.read(limit), size > limit


# ----------------------------------------------------------------------------
# Tasks


class Task:
    __slots__ = ("id", "key", "state", "agent", "provider", "model", "text",
                 "created", "after", "started", "ended", "reason")

    def __init__(self, **fields):
        for name in self.__slots__:
            setattr(self, name, fields.get(name))

    def model_ref(self):
        return self.provider + "/" + self.model

    def summary(self):
        """The task as the phone app sees it in a list."""
        return {
            "id": self.id,
            "state": self.state,
            "agent": self.agent,
            "model": {"id": self.model, "providerID": self.provider},
            "created": self.created,
            "after": self.after,
            "started": self.started,
            "ended": self.ended,
            "title": first_line(self.text),
            "reason": self.reason,
        }

    def stored(self):
        return {
            "id": self.id,
            "key": self.key,
            "state": self.state,
            "agent": self.agent,
            "model": {"id": self.model, "providerID": self.provider},
            "text": self.text,
            "created": self.created,
            "after": self.after,
            "started": self.started,
            "ended": self.ended,
            "reason": self.reason,
        }

    @classmethod
    def from_stored(cls, value):
        """A task read back from the list file, or None when the entry is
        not one that this host wrote."""
        if not isinstance(value, dict):
            return None
        model = value.get("model")
        if not isinstance(model, dict):
            return None
        task = cls(
            id=value.get("id"), key=value.get("key"), state=value.get("state"),
            agent=value.get("agent"), provider=model.get("providerID"),
            model=model.get("id"), text=value.get("text"),
            created=value.get("created"), after=value.get("after"),
            started=value.get("started"), ended=value.get("ended"),
            reason=value.get("reason"))
        texts = (task.key, task.provider, task.model, task.text, task.reason)
        times = (task.created, task.after, task.started, task.ended)
        if (not isinstance(task.id, str) or not TASK_ID.fullmatch(task.id)
                or task.state not in STATES or task.agent not in AGENTS
                or not all(isinstance(t, str) and encodable(t) for t in texts)
                or not task.provider or not task.model
                or not all(is_int(t) for t in times)):
            return None
        return task


class Refusal(Exception):
    """A job refused with a status and a sentence for the phone app."""

    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


class Run:
    """The running task's process, watched by a task of its own."""

    def __init__(self, task, proc):
        self.task = task
        self.proc = proc
        self.exited = False


class Host:
    """The task list and the one worker that runs tasks in order.

    The main thread answers jobs; the worker runs the tasks; one watcher per
    process reports its exit. They share the list under one condition
    variable, and every change of the list is saved under it before a job
    is answered."""

    def __init__(self, options):
        self.options = options
        self.project = options.project
        self.opencode = options.opencode
        self.default_model = options.model
        self.models = set(options.free_model) | {options.model}
        self.state_dir = os.path.abspath(options.state)
        self.list_path = os.path.join(self.state_dir, TASKS_FILE)
        self.output_dir = os.path.join(self.state_dir, OUTPUT_DIR)
        self.cond = threading.Condition()
        self.tasks = []  # in the order they came
        self.stopping = False
        self.worker = threading.Thread(target=self._work, name="tasks",
                                       daemon=True)
        make_private_dir(self.state_dir)
        make_private_dir(self.output_dir)
        self._load()

    # -- the list file

    def _load(self):
        try:
            data = read_limited(self.list_path, MAX_STATE_FILE)
            if data is None:
                return
            value = json.loads(data.decode("utf-8"),
                               parse_constant=reject_constant)
            entries = value.get("tasks") if isinstance(value, dict) else None
            if not isinstance(entries, list):
                raise ValueError("sem lista de tarefas")
        except (OSError, ValueError, RecursionError) as err:
            # Kept aside for a look; the list starts again empty.
            warn("lista de tarefas ilegível, guardada à parte: " + str(err))
            try:
                os.replace(self.list_path, self.list_path + ".bad")
            except OSError:
                pass
            return
        seen = set()
        now = int(time.time())
        changed = False
        for entry in entries:
            task = Task.from_stored(entry)
            if task is None or task.id in seen:
                warn("tarefa ilegível deixada de lado")
                changed = True
                continue
            seen.add(task.id)
            if task.state == "running":
                task.state = "interrupted"
                task.reason = REASON_INTERRUPTED
                task.ended = task.ended or now
                changed = True
            self.tasks.append(task)
        self._drop_stray_outputs()
        if changed:
            self._save()

    def _drop_stray_outputs(self):
        """Output files of tasks that are no longer listed."""
        kept = {t.id + ".log" for t in self.tasks}
        try:
            entries = list(os.scandir(self.output_dir))
        except OSError:
            return
        for entry in entries:
            if entry.name not in kept:
                try:
                    os.unlink(entry.path)
                except OSError:
                    pass

    def _save(self):
        """Writes the list; False, with a line on standard error, when it
        could not be written. Called with the condition held."""
        data = json.dumps({"tasks": [t.stored() for t in self.tasks]},
                          ensure_ascii=False, separators=(",", ":"))
        try:
            write_atomic(self.list_path,
                         data.encode("utf-8", "replace") + b"\n")
        except OSError as err:
            warn("não foi possível gravar a lista de tarefas: " + str(err))
            return False
        return True

    def _output_path(self, task):
        # Ids are checked whole against TASK_ID before they get here, so the
        # name stays inside the output folder.
        assert TASK_ID.fullmatch(task.id)
        return os.path.join(self.output_dir, task.id + ".log")

    # -- jobs

    def handle_line(self, line):
        """Answers one job line with (status, data). Never raises."""
        try:
            try:
                text = line.decode("utf-8")
                job = json.loads(text, parse_constant=reject_constant)
            except (ValueError, RecursionError):
                raise Refusal(400, INVALID)
            if not isinstance(job, dict):
                raise Refusal(400, INVALID)
            work = member(job, "work")
            handler = {
                "agent-run": self._run_job,
                "agent-tasks": self._tasks_job,
                "agent-task": self._task_job,
                "agent-cancel": self._cancel_job,
            }.get(work) if isinstance(work, str) else None
            if handler is None:
                raise Refusal(400, INVALID)
            return 200, handler(job)
        except Refusal as refusal:
            return refusal.status, {"error": refusal.text}
        except Exception:  # a fault here must not end the host
            warn("falha ao atender um pedido:\n" + traceback.format_exc())
            return 502, {"error": HOST_FAILED}

    def _run_job(self, job):
        key = member(job, "key")
        if key is None:
            key = ""
        if (not isinstance(key, str) or not encodable(key)
                or len(key.encode("utf-8")) > MAX_KEY):
            raise Refusal(400, INVALID)
        with self.cond:
            if key:
                for task in self.tasks:
                    if task.key == key:
                        return task.summary()

        text = member(job, "text")
        if (not isinstance(text, str) or not text.strip()
                or len(text) > MAX_TEXT or "\0" in text
                or not encodable(text)):
            raise Refusal(400, INVALID)

        agent = member(job, "agent")
        if agent is None or agent == "":
            agent = "plan"
        if agent not in AGENTS or (agent == "build"
                                   and not self.options.build):
            raise Refusal(400, MODE_REFUSED)

        requested = member(job, "model")
        if requested is None:
            model = self.default_model
        else:
            if not isinstance(requested, dict):
                raise Refusal(400, NO_MODEL)
            model = (member(requested, "providerID"), member(requested, "id"))
            if not all(isinstance(m, str) for m in model) or \
                    model not in self.models:
                raise Refusal(400, NO_MODEL)

        after = member(job, "after")
        if after is None:
            after = 0
        if not is_int(after) or not INT64_MIN <= after <= INT64_MAX:
            raise Refusal(400, INVALID)

        with self.cond:
            if sum(1 for t in self.tasks if t.state == "queued") >= MAX_QUEUED:
                raise Refusal(400, QUEUE_FULL)
            now = int(time.time())
            task = Task(id=secrets.token_hex(16), key=key, state="queued",
                        agent=agent, provider=model[0], model=model[1],
                        text=text, created=now,
                        after=after if after > now else 0,
                        started=0, ended=0, reason="")
            before = list(self.tasks)
            self.tasks.append(task)
            dropped = self._prune()
            if not self._save():
                # Not on disk, so not started: the phone app may try again.
                self.tasks = before
                raise Refusal(502, NOT_SAVED)
            for old in dropped:
                try:
                    os.unlink(self._output_path(old))
                except OSError:
                    pass
            self.cond.notify_all()
            return task.summary()

    def _prune(self):
        """Drops the oldest finished tasks beyond MAX_KEPT; answers them."""
        dropped = []
        excess = len(self.tasks) - MAX_KEPT
        if excess <= 0:
            return dropped
        for task in list(self.tasks):
            if excess == 0:
                break
            if task.state in FINISHED:
                self.tasks.remove(task)
                dropped.append(task)
                excess -= 1
        return dropped

    def _tasks_job(self, job):
        with self.cond:
            return [t.summary() for t in reversed(self.tasks[-LIST_LIMIT:])]

    def _target(self, job):
        """The task that the job's `target` names; refused when the id is
        malformed or unknown."""
        target = member(job, "target")
        if not isinstance(target, str) or not TASK_ID.fullmatch(target):
            raise Refusal(400, NOT_FOUND)
        for task in self.tasks:
            if task.id == target:
                return task
        raise Refusal(400, NOT_FOUND)

    def _task_job(self, job):
        with self.cond:
            task = self._target(job)
            answer = task.summary()
            answer["text"] = task.text
            path = self._output_path(task)
        try:
            data, truncated = read_tail(path, OUTPUT_TAIL)
        except OSError:
            data, truncated = b"", False
        answer["output"] = tail_text(strip_control(data))
        answer["truncated"] = truncated
        return answer

    def _cancel_job(self, job):
        """A queued task never runs; a running one is stopped by the worker.
        Cancelling a finished task changes nothing, so a job delivered twice
        answers the same."""
        with self.cond:
            task = self._target(job)
            if task.state in ("queued", "running"):
                task.state = "cancelled"
                task.reason = REASON_CANCELLED
                task.ended = int(time.time())
                self._save()
                self.cond.notify_all()
            return task.summary()

    # -- the worker

    def start(self):
        self.worker.start()

    def close(self):
        """Stops the running task, if any, and the worker. Queued tasks stay
        queued for the next start."""
        with self.cond:
            self.stopping = True
            self.cond.notify_all()
        if self.worker.is_alive():
            self.worker.join(self.options.grace + KILL_WAIT + 1.0)

    def _next_due(self):
        """The first queued task whose time has come, and otherwise how long
        until the next one is due (None: no queued task)."""
        now = time.time()
        soonest = None
        for task in self.tasks:
            if task.state != "queued":
                continue
            if task.after <= now:
                return task, None
            if soonest is None or task.after < soonest:
                soonest = task.after
        if soonest is None:
            return None, None
        return None, min(max(soonest - now, 0.01), MAX_SLEEP)

    def _work(self):
        while True:
            with self.cond:
                while True:
                    if self.stopping:
                        return
                    task, wait = self._next_due()
                    if task is None:
                        self.cond.wait(wait)
                    elif task.agent == "build" and not self.options.build:
                        # Queued before the build permission was withdrawn.
                        task.state = "failed"
                        task.reason = MODE_REFUSED
                        task.ended = int(time.time())
                        self._save()
                    else:
                        break
                task.state = "running"
                task.started = int(time.time())
                self._save()
                argv = [self.opencode, "run", "--model", task.model_ref(),
                        "--agent", task.agent]
                if task.text.startswith("-"):
                    # Ends the options: the instruction is never one.
                    argv.append("--")
                argv.append(task.text)
                path = self._output_path(task)
            self._run(task, argv, path)

    def _run(self, task, argv, path):
        try:
            out = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC
                          | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0), 0o600)
        except OSError as err:
            self._finish(task, "failed", REASON_NO_START)
            warn("arquivo de saída: " + str(err))
            return
        try:
            # A session of its own, so the whole task can be stopped as one
            # process group and a terminal's signals do not reach it.
            # OpenCode takes its folder from PWD, not from the working
            # folder: both name the project.
            env = dict(os.environ, PWD=self.project)
            proc = subprocess.Popen(argv, cwd=self.project, env=env,
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT,
                                    start_new_session=True, close_fds=True)
        except (OSError, ValueError, subprocess.SubprocessError) as err:
            try:
                os.write(out, ("host_service: " + str(err) + "\n").encode(
                    "utf-8", "replace"))
            except OSError:
                pass
            os.close(out)
            self._finish(task, "failed", REASON_NO_START)
            return
        os.close(out)

        run = Run(task, proc)
        watcher = threading.Thread(target=self._watch, args=(run,),
                                   name="watch", daemon=True)
        watcher.start()
        deadline = time.monotonic() + self.options.time_limit
        with self.cond:
            while True:
                if run.exited:
                    why = "exit"
                    break
                if task.state != "running":
                    why = "cancel"
                    break
                if self.stopping:
                    why = "stop"
                    break
                left = deadline - time.monotonic()
                if left <= 0:
                    why = "limit"
                    break
                self.cond.wait(left)
        if why != "exit":
            self._stop(run)
        code = proc.wait() if run.exited else None

        if why == "exit":
            if code == 0:
                self._finish(task, "done", "")
            elif code is not None and code < 0:
                self._finish(task, "failed", REASON_SIGNAL.format(-code))
            else:
                self._finish(task, "failed", REASON_EXIT.format(code))
        elif why == "limit":
            self._finish(task, "failed", REASON_TIME_LIMIT)
        elif why == "stop":
            self._finish(task, "interrupted", REASON_INTERRUPTED)
        # A cancelled task was finished when the job came.

    def _watch(self, run):
        """Reports the exit of the task's process. Where the system allows,
        the process is left unreaped, so its group id cannot be taken by
        another process before the group is killed."""
        try:
            if hasattr(os, "waitid"):
                os.waitid(os.P_PID, run.proc.pid, os.WEXITED | os.WNOWAIT)
            else:
                run.proc.wait()
        except ChildProcessError:
            pass
        with self.cond:
            run.exited = True
            self.cond.notify_all()

    def _stop(self, run):
        """Terminates the task's process group, then kills it after the
        grace."""
        signal_group(run.proc.pid, signal.SIGTERM)
        with self.cond:
            self.cond.wait_for(lambda: run.exited, self.options.grace)
        # Whatever of the group is left, the leader included.
        signal_group(run.proc.pid, signal.SIGKILL)
        with self.cond:
            self.cond.wait_for(lambda: run.exited, KILL_WAIT)

    def _finish(self, task, state, reason):
        with self.cond:
            if task.state == "running":
                task.state = state
                task.reason = reason
                task.ended = int(time.time())
                self._save()
            self.cond.notify_all()


def signal_group(pgid, signo):
    try:
        os.killpg(pgid, signo)
    except (ProcessLookupError, PermissionError):
        pass


# ----------------------------------------------------------------------------
# Entry


def serve(host, source, sink):
    """Answers each line of `source` on `sink` until the input ends."""
    while True:
        line = source.readline(MAX_LINE + 1)
        if not line:
            return
        if len(line) > MAX_LINE and not line.endswith(b"\n"):
            # Too long: the rest of the line is read and dropped.
            while True:
                more = source.readline(MAX_LINE)
                if not more or more.endswith(b"\n"):
                    break
            answer = (400, {"error": INVALID})
        else:
            answer = host.handle_line(line)
        sink.write(encode_answer(*answer))
        sink.flush()


def main(argv=None):
    options = parse_options(argv)
    # A Ctrl-C in the connector's terminal reaches this process too; the
    # connector then closes the input, which is the signal to end. A handler
    # rather than SIG_IGN, so that the tasks' programs start with the default.
    signal.signal(signal.SIGINT, lambda signo, frame: None)
    try:
        host = Host(options)
    except OSError as err:
        warn("pasta de estado inutilizável: " + str(err))
        return 1
    host.start()
    try:
        serve(host, sys.stdin.buffer, sys.stdout.buffer)
    except BrokenPipeError:
        pass
    finally:
        host.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
