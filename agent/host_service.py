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
                  models, `key` an idempotency key (the job's `id` is one
                  too), `after` the earliest start in Unix seconds; answers
                  the task
    agent-tasks   the tasks, newest first, at most 50
    agent-task    the task named by `target`, with the end of its output
    agent-cancel  stops the task named by `target`; answers the task

A task runs `EXE run --model PROVIDER/MODEL --agent AGENT` in the project
folder, without a shell, in a process group of its own, the instruction on
its standard input (never on its command line, which any user can read),
its output copied to a capped log under the state folder. One task runs at a time; the
others wait in the order they came. The task list is kept in the state
folder (SQLite, one transaction per change) and survives restarts and
kills; a task that was running when its host ended reads "interrupted"
afterwards, and what was left of it is stopped before anything else runs.
One host runs per state folder. The host ends when its input ends, or on
SIGTERM or SIGHUP, after stopping the running task.

Standard library only, and one file: the interpreter runs in isolated mode,
so nothing beside this file can be imported.
"""

import argparse
import errno
import fcntl
import json
import os
import re
import secrets
import select
import signal
import sqlite3
import stat
import subprocess
import sys
import threading
import time
import traceback

# Product values. The durations that tests shorten are command-line options.
TIME_LIMIT = 1800.0  # seconds a task may run
GRACE = 3.0  # seconds between terminate and kill; the connector waits 7 s
KILL_WAIT = 2.0  # seconds to wait for the end after a kill
RETRY = 1.0  # seconds between attempts to save a task's end or start
GROUP_POLL = 0.05  # seconds between looks at a process group being stopped
GROUP_GUESS = 0.3  # seconds given to a group whose processes are not shown
OUTPUT_LINGER = 1.0  # seconds that output is read after the task's end

MAX_LINE = 1 << 20  # bytes of one job line
MAX_TEXT = 16000  # characters of an instruction, as for a prompt
MAX_KEY = 200  # bytes of an idempotency key
MAX_JOB_ID = 200  # bytes of a job id kept as a second idempotency key
TITLE_BYTES = 200  # bytes of the first line shown in the list
OUTPUT_TAIL = 16000  # bytes of output that "agent-task" shows
LIST_LIMIT = 50  # tasks that "agent-tasks" shows
MAX_QUEUED = 20  # tasks waiting to run
MAX_KEPT = 200  # tasks kept in the list; the oldest finished go first
MAX_OLD_LIST = 64 << 20  # bytes of a task list of the earlier version
# Longest single wait for a scheduled task. The wait's clock stops while
# the computer sleeps, so the host wakes this often and looks at the wall
# clock again.
MAX_SLEEP = 60.0

# A task's log keeps the head of its output and a rolling tail: at most
# LOG_HEAD bytes, one line that says how much was dropped, and two
# LOG_SEGMENT pieces of the tail, so never more than LOG_CAP bytes. The logs
# together stay within OUTPUT_BUDGET: past it, the logs of the oldest ended
# tasks go first.
LOG_CAP = 1 << 20
LOG_HEAD = 256 << 10
LOG_MARK_ROOM = 64
LOG_SEGMENT = (LOG_CAP - LOG_HEAD - LOG_MARK_ROOM) // 2
OUTPUT_BUDGET = 64 << 20
DROP_MARK = "\n[host_service: {} bytes omitidos]\n"
DROP_MARK_RE = re.compile(rb"\n\[host_service: (\d{1,19}) bytes omitidos\]\n")

STATES = ("queued", "running", "done", "failed", "cancelled", "interrupted")
FINISHED = ("done", "failed", "cancelled", "interrupted")
AGENTS = ("plan", "build")
TASK_ID = re.compile(r"[a-f0-9]{32}")  # matched whole
INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1  # a job's numbers

DB_FILE = "tasks.db"
LOCK_FILE = "host.lock"
OLD_LIST = "tasks.json"  # the list as the earlier version kept it
OUTPUT_DIR = "output"
TASK_MARK = "NUVRA_AGENT_TASK"  # in each task's environment: its id
# What the connector keeps in its environment that a task must not get.
CONNECTOR_SECRETS = ("OPENCODE_PASSWORD",)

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
REASON_HOST_FAILED = "O serviço de agente falhou durante a tarefa."

# Starts a task's program once the host has recorded its process group:
# it waits for one byte on the "go" descriptor, and ends without running
# anything when the host dies first. A failed exec is reported on the
# "status" descriptor, which a successful exec closes. On Linux the program
# is killed when the host dies (a parent-death signal, kept across exec),
# so that nothing of a task runs on unbounded after a kill of its host.
GATE = """
import os, sys
go, status, host = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
if sys.platform.startswith("linux"):
    import ctypes
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, 9, 0, 0, 0)
    except (OSError, AttributeError):
        pass
    if os.getppid() != host:  # the host died before the signal was set
        os._exit(125)
if os.read(go, 1) != b"g":
    os._exit(125)
os.close(go)
os.set_inheritable(status, False)
try:
    os.execvp(sys.argv[4], sys.argv[4:])
except OSError as err:
    os.write(status, str(err).encode("utf-8", "replace"))
os._exit(127)
"""


class Stop(Exception):
    """SIGTERM or SIGHUP to the host while it waits for a job."""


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


# Terminal control sequences in a task's output: OSC strings (to BEL or
# ST), DCS/SOS/PM/APC strings, CSI sequences, other escapes, one cut off at
# the end, and the C0 controls other than tab, line feed and carriage return.
CONTROL = re.compile(
    rb"\x1b\][^\x07\x1b]*(?:\x07|\x1b\\|$)"
    rb"|\x1b[PX^_][^\x1b]*(?:\x1b\\|$)"
    rb"|\x1b\[[0-?]*[ -/]*(?:[@-~]|$)"
    rb"|\x1b[ -/]*[0-~]?"
    rb"|[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]")


def plain_output(data):
    """A task's output without terminal control sequences; a carriage
    return that redraws a line becomes a line break."""
    data = CONTROL.sub(b"", data)
    return data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")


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
    refuse_link(path)
    if not os.path.isdir(path):
        raise NotADirectoryError("não é uma pasta: " + path)
    os.chmod(path, 0o700)


def refuse_link(path):
    """A link in the state folder is refused, never followed: through one,
    the host would change and delete files elsewhere."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if stat.S_ISLNK(st.st_mode):
        raise NotADirectoryError("um link no lugar de " + path)


class Unreadable(ValueError):
    """A file whose content cannot be taken as it is: too large, not a
    regular file, or not what this host writes."""


def open_regular(path):
    """A regular file (not a link) opened for reading with its size, or
    None when there is no file."""
    # Without blocking, so that a FIFO in its place cannot hold the host up.
    flags = (os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        fd = os.open(path, flags)
    except FileNotFoundError:
        return None
    except OSError as err:
        if err.errno == errno.ELOOP:
            raise Unreadable("um link no lugar de " + path)
        raise
    f = os.fdopen(fd, "rb")
    st = os.fstat(f.fileno())
    if not stat.S_ISREG(st.st_mode):
        f.close()
        raise Unreadable("não é um arquivo comum: " + path)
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
            raise Unreadable("arquivo grande demais: " + path)
        return f.read()


def read_log(path, limit):
    """The end of a task's log: its last `limit` bytes, whether there was
    more before them, and how many bytes of output the log dropped."""
    opened = open_regular(path)
    if opened is None:
        return b"", False, 0
    f, size = opened
    with f:
        dropped = 0
        if size > LOG_HEAD:
            f.seek(LOG_HEAD)
            mark = DROP_MARK_RE.match(f.read(LOG_MARK_ROOM))
            if mark:
                dropped = int(mark.group(1))
        f.seek(max(0, size - limit))
        return f.read(limit), size > limit, dropped


def lock_folder(path):
    """An exclusive lock on `path`, held until the process ends; None when
    another process holds it."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC,
                 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        return None
    except OSError:
        os.close(fd)
        raise
    return fd


def set_aside(path):
    """Moves `path` to the first free name of `path`.bad, `path`.bad.1, ...
    never over an earlier one; answers the new name."""
    for n in range(1000):
        target = path + ".bad" + ("" if n == 0 else "." + str(n))
        try:
            os.link(path, target)
        except FileExistsError:
            continue
        os.unlink(path)
        return target
    raise OSError("nenhum nome livre para guardar " + path)


def sync_folder(path):
    """Puts the folder's entries (a removal, a new file) on disk."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


# ----------------------------------------------------------------------------
# Process groups: is this process group still the task's?
#
# A task's process group is signalled only while the host can prove that it
# still runs the task: the leader is the host's own unreaped child, or, for
# a group recorded by an earlier host, this is the same boot of the machine,
# the leader still has the start time recorded when the task began, and on
# Linux it carries the task's mark. Where the host cannot prove it, nothing
# is signalled. Linux answers from /proc; macOS, which has no /proc, from
# `sysctl -n kern.boottime` and `ps`. The tools are taken from the system's
# own folders and run with a fixed locale and time zone, so that their
# answers read the same in every host.

TOOL_DIRS = ("/usr/sbin", "/sbin", "/usr/bin", "/bin")
TOOL_ENV = {"PATH": ":".join(TOOL_DIRS), "LC_ALL": "C", "TZ": "UTC0"}
TOOL_WAIT = 5.0  # seconds a system tool may take to answer
BOOT_SLACK = 2  # seconds that a boot time read twice may differ by


def proc_shown():
    """Whether /proc shows this system's processes."""
    return os.path.isdir("/proc/self")


def tool_output(name, *args):
    """The standard output of a system tool, or "" when it is missing or
    fails."""
    for folder in TOOL_DIRS:
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK):
            break
    else:
        return ""
    try:
        done = subprocess.run([path] + list(args), env=TOOL_ENV,
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=TOOL_WAIT,
                              close_fds=True)
    except (OSError, ValueError, subprocess.SubprocessError):
        return ""
    if done.returncode != 0:
        return ""
    return done.stdout.decode("utf-8", "replace")


BOOTTIME = re.compile(r"\{\s*sec\s*=\s*(\d+)\s*,\s*usec\s*=\s*(\d+)\s*\}")


def boot_from_boottime(text):
    """The boot as `sysctl -n kern.boottime` tells it, "{ sec = S, usec = U }
    ...", written "boottime:S"; "" when the text is not that."""
    found = BOOTTIME.search(text)
    return "boottime:" + found.group(1) if found else ""


def boot_id():
    """This boot of the machine, or "" where the system does not tell it:
    a process group recorded in another boot is never signalled."""
    try:
        with open("/proc/sys/kernel/random/boot_id") as f:
            found = f.read().strip()
            if found:
                return found
    except OSError:
        pass
    return boot_from_boottime(tool_output("sysctl", "-n", "kern.boottime"))


def same_boot(recorded, current):
    """Whether a recorded boot is this one. The boot time of macOS moves a
    little when the clock is set, so it is compared with some slack; no two
    boots start that close together."""
    if not recorded or not current:
        return False
    if recorded == current:
        return True
    prefix = "boottime:"
    if recorded.startswith(prefix) and current.startswith(prefix):
        try:
            return abs(int(recorded[len(prefix):]) -
                       int(current[len(prefix):])) <= BOOT_SLACK
        except ValueError:
            return False
    return False


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command's name (state first),
    or None."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()
    except (OSError, IndexError):
        return None


def start_from_lstart(text):
    """A process's start time as `ps -o lstart=` tells it, "lstart:" and its
    words, or "" when it told none."""
    words = text.split()
    return "lstart:" + " ".join(words) if len(words) >= 4 else ""


def start_time(pid):
    """When the process started, in a form that tells two processes of the
    same id apart; "" when it is gone or the system does not tell."""
    if proc_shown():
        fields = proc_stat(pid)
        # The start time is the 22nd field, the 20th after the name.
        if fields is None or len(fields) < 20 or not fields[19].isdigit():
            return ""
        return "ticks:" + fields[19].decode()
    return start_from_lstart(tool_output("ps", "-o", "lstart=", "-p",
                                         str(pid)))


def carries_mark(pid, task_id):
    """Whether the process's environment holds the task's mark (/proc
    only)."""
    mark = (TASK_MARK + "=" + task_id).encode()
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return mark in f.read().split(b"\0")
    except OSError:
        return False


def group_is_task(task, boot):
    """Whether the process group recorded for `task` by an earlier host can
    be proved to be still the task's."""
    pgid = task.pgid
    if pgid <= 1 or pgid == os.getpgrp() or pgid == os.getpid():
        return False
    if not same_boot(task.boot, boot) or not task.leader:
        return False
    try:
        if os.getpgid(pgid) != pgid:  # the leader left its group
            return False
    except OSError:
        return False
    if start_time(pgid) != task.leader:
        return False
    if proc_shown():
        fields = proc_stat(pgid)
        if fields is None or fields[0] == b"Z":
            return False
        return carries_mark(pgid, task.id)
    return True


def signal_group(pgid, signo):
    try:
        os.killpg(pgid, signo)
    except (ProcessLookupError, PermissionError):
        pass


def live_members(pgid):
    """The processes of the group that are not zombies, where the system
    shows them (/proc, or `ps` on macOS); None where it does not."""
    wanted = str(pgid).encode()
    if proc_shown():
        try:
            names = os.listdir("/proc")
        except OSError:
            return None
        members = []
        for name in names:
            if not name.isdigit():
                continue
            fields = proc_stat(int(name))
            # After the command's name: state, parent, group, ...
            if (fields is not None and len(fields) > 2
                    and fields[2] == wanted and fields[0] != b"Z"):
                members.append(int(name))
        return members
    listing = tool_output("ps", "-A", "-o", "pid=,pgid=,stat=")
    if not listing:
        return None
    members = []
    for line in listing.splitlines():
        words = line.split()
        if (len(words) >= 3 and words[1] == wanted.decode()
                and not words[2].startswith("Z") and words[0].isdigit()):
            members.append(int(words[0]))
    return members


def group_alive(pgid):
    """Whether a process of the group is still alive. A zombie does not
    count; where the system does not show the group's processes, a group
    that answers a signal does."""
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    members = live_members(pgid)
    return members is None or bool(members)


def wait_group(pgid, bound):
    """Waits up to `bound` seconds for the group to end; whether it did.
    Its processes need not be our children, so no event tells of their
    end: the group is looked at every GROUP_POLL seconds. Where the system
    does not show the group's processes it gets GROUP_GUESS seconds."""
    end = time.monotonic() + bound
    if live_members(pgid) is None:
        time.sleep(min(GROUP_GUESS, bound))
        return not group_alive(pgid)
    while group_alive(pgid):
        left = end - time.monotonic()
        if left <= 0:
            return False
        time.sleep(min(GROUP_POLL, left))
    return True


def stop_group(pgid, grace, still_ours=lambda: True):
    """SIGTERM to the group, then SIGKILL to what is left after the grace,
    if `still_ours` still says the group is the task's."""
    signal_group(pgid, signal.SIGTERM)
    if not wait_group(pgid, grace) and still_ours():
        signal_group(pgid, signal.SIGKILL)
        wait_group(pgid, KILL_WAIT)


def readable(fds, timeout):
    """Those of `fds` that can be read (or have ended) within `timeout`
    seconds (None: no bound)."""
    if hasattr(select, "poll"):
        poller = select.poll()
        for fd in fds:
            poller.register(fd, select.POLLIN)
        events = poller.poll(None if timeout is None else timeout * 1000)
        return [fd for fd, _ in events]
    return select.select(fds, [], [], timeout)[0]


def marked_processes(task_id):
    """The processes whose environment holds the task's mark, other than
    the host; None where /proc does not show them."""
    if not proc_shown():
        return None
    try:
        names = os.listdir("/proc")
    except OSError:
        return None
    me = os.getpid()
    return [int(name) for name in names
            if name.isdigit() and int(name) != me
            and carries_mark(int(name), task_id)]


def stop_marked(task_id, grace):
    """Stops the processes that carry the task's mark, wherever they are:
    those that left its group (a `setsid` child) escape a signal to the
    group. Each is held by a process descriptor before its mark is read
    again, so that the signal reaches that process and no other (Linux
    only: macOS shows no process's environment)."""
    pids = marked_processes(task_id)
    if not pids or not hasattr(os, "pidfd_open"):
        return
    held = []
    try:
        for pid in pids:
            try:
                fd = os.pidfd_open(pid)
            except OSError:
                continue
            held.append(fd)
            if not carries_mark(pid, task_id):
                held.pop()
                os.close(fd)
        for signo, bound in ((signal.SIGTERM, grace),
                             (signal.SIGKILL, KILL_WAIT)):
            for fd in held:
                try:
                    signal.pidfd_send_signal(fd, signo)
                except OSError:
                    pass
            # A process descriptor reads ready once its process ended.
            end = time.monotonic() + bound
            left = list(held)
            while left:
                wait = end - time.monotonic()
                if wait <= 0:
                    break
                ready = readable(left, wait)
                left = [fd for fd in left if fd not in ready]
            if not left:
                break
    finally:
        for fd in held:
            os.close(fd)


PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """On Linux, makes the host the parent of every orphan among its
    tasks' descendants, so that none leaves the host's reach by a double
    fork; answers whether it did."""
    if not sys.platform.startswith("linux"):
        return False
    import ctypes
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


def reap_orphans():
    """Reaps the ended orphans that came to the host as their subreaper.
    Called only by the worker while no task's process is left to it, so
    that every ended child is such an orphan."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


class Log:
    """A task's output file, kept within LOG_CAP bytes: the head as it came,
    and past it a rolling tail. When the file would pass the cap it is cut
    back to the head, a line saying how many bytes were dropped, and the
    last LOG_SEGMENT bytes. Written by one thread."""

    def __init__(self, fd):
        self.fd = fd
        self.size = 0  # bytes in the file
        self.total = 0  # bytes of output after the head
        self.tail = bytearray()  # the last LOG_SEGMENT of them

    def write(self, data):
        if self.size < LOG_HEAD:
            head = data[:LOG_HEAD - self.size]
            self._put(head)
            data = data[len(head):]
            if not data:
                return
        self.total += len(data)
        self.tail += data
        del self.tail[:-LOG_SEGMENT]
        if self.size + len(data) <= LOG_CAP:
            self._put(data)
            return
        dropped = self.total - len(self.tail)
        try:
            os.ftruncate(self.fd, LOG_HEAD)
            os.lseek(self.fd, LOG_HEAD, os.SEEK_SET)
        except OSError:
            return
        self.size = LOG_HEAD
        self._put(DROP_MARK.format(dropped).encode())
        self._put(bytes(self.tail))

    def _put(self, data):
        try:
            write_all(self.fd, data)
        except OSError:
            # A full disk: this part of the output is lost, the task goes on.
            try:
                self.size = os.lseek(self.fd, 0, os.SEEK_CUR)
            except OSError:
                pass
            return
        self.size += len(data)


class Pump:
    """Copies a task's output into its log on a thread of its own, until
    every writer is gone or the host gives up on it. Owns the pipe's read
    end and the log from the start."""

    def __init__(self, read_fd, log):
        self.read_fd = read_fd
        self.log = log
        self.wake_r, self.wake_w = os.pipe()
        self.thread = threading.Thread(target=self._copy, name="output",
                                       daemon=True)
        self.started = False
        self.finished = False

    def start(self):
        self.thread.start()
        self.started = True

    def _copy(self):
        while True:
            ready = readable([self.read_fd, self.wake_r], None)
            if self.wake_r in ready:
                return  # given up
            try:
                data = os.read(self.read_fd, 65536)
            except OSError:
                return
            if not data:
                return
            self.log.write(data)

    def finish(self, linger):
        """Waits up to `linger` seconds for the output to end, then gives it
        up; closes the descriptors."""
        if self.finished:
            return
        self.finished = True
        if self.started:
            self.thread.join(linger)
            if self.thread.is_alive():
                os.write(self.wake_w, b"x")
                self.thread.join(KILL_WAIT)
            if self.thread.is_alive():
                return  # stuck in a write: its descriptors stay with it
        for fd in (self.read_fd, self.log.fd, self.wake_r, self.wake_w):
            os.close(fd)


# ----------------------------------------------------------------------------
# Tasks

COLUMNS = ("id", "key", "job", "state", "agent", "provider", "model", "text",
           "created", "after", "started", "ended", "reason", "pgid", "boot",
           "leader")

SCHEMA = """
CREATE TABLE IF NOT EXISTS tasks (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE, key TEXT NOT NULL, job TEXT NOT NULL,
  state TEXT NOT NULL, agent TEXT NOT NULL, provider TEXT NOT NULL,
  model TEXT NOT NULL, text TEXT NOT NULL, created INTEGER NOT NULL,
  after INTEGER NOT NULL, started INTEGER NOT NULL, ended INTEGER NOT NULL,
  reason TEXT NOT NULL, pgid INTEGER NOT NULL, boot TEXT NOT NULL,
  leader TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY, value TEXT NOT NULL);
"""
# A list of the earlier version lacks the leader's start time: its groups
# then cannot be proved to be their tasks', and are left alone.
ADD_LEADER = "ALTER TABLE tasks ADD COLUMN leader TEXT NOT NULL DEFAULT ''"


class Task:
    __slots__ = COLUMNS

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

    def row(self):
        return tuple(getattr(self, name) for name in COLUMNS)

    def valid(self):
        """Whether the task is one that this host writes."""
        texts = (self.key, self.job, self.provider, self.model, self.text,
                 self.reason, self.boot, self.leader)
        numbers = (self.created, self.after, self.started, self.ended,
                   self.pgid)
        return (isinstance(self.id, str) and TASK_ID.fullmatch(self.id)
                and self.state in STATES and self.agent in AGENTS
                and all(isinstance(t, str) and encodable(t) for t in texts)
                and bool(self.provider) and bool(self.model)
                and all(is_int(n) for n in numbers) and self.pgid >= 0)

    @classmethod
    def from_row(cls, row):
        task = cls(**dict(zip(COLUMNS, row)))
        return task if task.valid() else None

    @classmethod
    def from_stored(cls, value):
        """A task of the earlier version's list file, or None when the entry
        is not one that it wrote."""
        if not isinstance(value, dict):
            return None
        model = value.get("model")
        if not isinstance(model, dict):
            return None
        task = cls(
            id=value.get("id"), key=value.get("key"), job="",
            state=value.get("state"), agent=value.get("agent"),
            provider=model.get("providerID"), model=model.get("id"),
            text=value.get("text"), created=value.get("created"),
            after=value.get("after"), started=value.get("started"),
            ended=value.get("ended"), reason=value.get("reason"), pgid=0,
            boot="", leader="")
        return task if task.valid() else None


INSERT = "INSERT INTO tasks (%s) VALUES (%s)" % (
    ", ".join(COLUMNS), ", ".join("?" * len(COLUMNS)))
UPDATE = "UPDATE tasks SET %s WHERE id = ?" % ", ".join(
    name + " = ?" for name in COLUMNS[1:])
DELETE = "DELETE FROM tasks WHERE id = ?"


class Store:
    """The task list in SQLite: one row per task, one transaction per
    change, so that a change is on disk whole or not at all, whatever stops
    the host. Used under the host's condition only."""

    def __init__(self, path):
        # Made private before SQLite opens it: its write-ahead log takes
        # the list's own mode when it is made.
        for name in (path, path + "-wal"):
            refuse_link(name)
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW
                     | os.O_CLOEXEC, 0o600)
        try:
            os.fchmod(fd, 0o600)
        finally:
            os.close(fd)
        if os.path.exists(path + "-wal"):
            os.chmod(path + "-wal", 0o600)
        self.db = sqlite3.connect(path, timeout=0, isolation_level=None,
                                  check_same_thread=False)
        try:
            # Exclusive: the host's own lock already keeps others out, and
            # so no shared-memory file is made beside the list.
            self.db.execute("PRAGMA locking_mode=EXCLUSIVE")
            self.db.execute("PRAGMA journal_mode=WAL")
            self.db.execute("PRAGMA synchronous=FULL")
            self.db.executescript(SCHEMA)
            columns = [row[1] for row in
                       self.db.execute("PRAGMA table_info(tasks)")]
            if "leader" not in columns:
                self.db.execute(ADD_LEADER)
            os.chmod(path, 0o600)
        except BaseException:
            self.db.close()
            raise

    def check(self):
        """What is wrong with the list, or "" when nothing is: the quick
        check of its structure, then every row read once."""
        found = [row[0] for row in self.db.execute("PRAGMA quick_check")]
        if found != ["ok"]:
            return "; ".join(str(f) for f in found[:3])
        self.rows()
        return ""

    def rows(self):
        cursor = self.db.execute(
            "SELECT %s FROM tasks ORDER BY seq" % ", ".join(COLUMNS))
        return cursor.fetchall()

    def meta(self, name):
        row = self.db.execute("SELECT value FROM meta WHERE name = ?",
                              (name,)).fetchone()
        return row[0] if row else None

    def apply(self, writes):
        """Runs the (statement, parameters) pairs in one transaction; False,
        with a line on standard error, when it could not be written."""
        try:
            self.db.execute("BEGIN IMMEDIATE")
            for sql, params in writes:
                self.db.execute(sql, params)
            self.db.execute("COMMIT")
        except sqlite3.Error as err:
            try:
                self.db.execute("ROLLBACK")
            except sqlite3.Error:
                pass
            warn("não foi possível gravar a lista de tarefas: " + str(err))
            return False
        return True

    def close(self):
        self.db.close()


def insert(task):
    return (INSERT, task.row())


def update(task, fields):
    values = dict(zip(COLUMNS, task.row()), **fields)
    return (UPDATE, tuple(values[name] for name in COLUMNS[1:]) + (task.id,))


def delete(task):
    return (DELETE, (task.id,))


def next_due(tasks, now):
    """The first queued task whose time has come by the wall clock `now`,
    and otherwise how long to wait before looking again (None: no queued
    task)."""
    soonest = None
    for task in tasks:
        if task.state != "queued":
            continue
        if task.after <= now:
            return task, None
        if soonest is None or task.after < soonest:
            soonest = task.after
    if soonest is None:
        return None, None
    return None, min(max(soonest - now, 0.01), MAX_SLEEP)


class Refusal(Exception):
    """A job refused with a status and a sentence for the phone app."""

    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


class Busy(Exception):
    """Another host holds the state folder."""


class Run:
    """The running task's process, watched by a thread of its own."""

    def __init__(self, task, proc):
        self.task = task
        self.proc = proc
        self.exited = False


class Host:
    """The task list and the one worker that runs tasks in order.

    The main thread answers jobs; the worker runs the tasks; one watcher per
    process reports its exit and one pump copies its output to its log.
    They share the list under one condition variable, and every change of
    the list is on disk before a job is answered or a task starts."""

    def __init__(self, options):
        self.options = options
        self.project = options.project
        self.opencode = options.opencode
        self.default_model = options.model
        self.models = set(options.free_model) | {options.model}
        self.state_dir = os.path.abspath(options.state)
        self.db_path = os.path.join(self.state_dir, DB_FILE)
        self.output_dir = os.path.join(self.state_dir, OUTPUT_DIR)
        self.boot = boot_id()
        self.cond = threading.Condition()
        self.tasks = []  # in the order they came
        self.stopping = False
        self.run = None  # the running task's process, once it started
        self.worker = threading.Thread(target=self._work, name="tasks",
                                       daemon=True)
        become_subreaper()
        make_private_dir(self.state_dir)
        self.lock = lock_folder(os.path.join(self.state_dir, LOCK_FILE))
        if self.lock is None:
            raise Busy(self.state_dir)
        make_private_dir(self.output_dir)
        self._drop_temporary_files()
        whole = self._open()
        whole = self._carry_over() and whole
        self._load()
        self._stop_leftovers()
        if whole:
            self._drop_stray_outputs()
        self._trim_outputs()

    # -- the list

    def _drop_temporary_files(self):
        """Temporary files of the earlier version's list, left by a host
        that died while saving."""
        prefix = "." + OLD_LIST
        for name in os.listdir(self.state_dir):
            if name.startswith(prefix) and name.endswith(".tmp"):
                try:
                    os.unlink(os.path.join(self.state_dir, name))
                except FileNotFoundError:
                    pass

    def _open(self):
        """Opens the list; one that is not a database, or a damaged one, is
        set aside and the list starts again empty (False). Any other
        failure ends the host with the file kept."""
        try:
            self.store = Store(self.db_path)
        except sqlite3.OperationalError:
            raise
        except sqlite3.DatabaseError as err:
            warn("lista de tarefas ilegível, guardada à parte: " + str(err))
        else:
            # Damage shows when the rows are read, not when the file
            # opens; it is looked for now, before anything depends on it.
            try:
                problem = self.store.check()
            except sqlite3.OperationalError:
                self.store.close()
                raise
            except sqlite3.DatabaseError as err:
                problem = str(err)
            if not problem:
                return True
            self.store.close()
            warn("lista de tarefas danificada, guardada à parte; a lista "
                 "recomeça vazia: " + problem)
        for suffix in ("", "-wal"):
            if os.path.lexists(self.db_path + suffix):
                set_aside(self.db_path + suffix)
        self.store = Store(self.db_path)
        sync_folder(self.state_dir)
        return False

    def _carry_over(self):
        """Takes in, once, the list that the earlier version kept as one
        JSON file. False when it was unreadable and set aside."""
        path = os.path.join(self.state_dir, OLD_LIST)
        if self.store.meta("carried") is not None:
            entries = []  # taken in already; only the removal was missed
        else:
            try:
                data = read_limited(path, MAX_OLD_LIST)
                if data is None:
                    return True
                value = json.loads(data.decode("utf-8"),
                                   parse_constant=reject_constant)
                entries = (value.get("tasks") if isinstance(value, dict)
                           else None)
                if not isinstance(entries, list):
                    raise Unreadable("sem lista de tarefas")
            except (ValueError, RecursionError) as err:
                warn("lista de tarefas ilegível, guardada à parte: " +
                     str(err))
                set_aside(path)
                sync_folder(self.state_dir)
                return False
            seen = set()
            writes = []
            for entry in entries:
                task = Task.from_stored(entry)
                if task is None or task.id in seen:
                    warn("tarefa ilegível deixada de lado")
                    continue
                seen.add(task.id)
                writes.append(insert(task))
            writes.append(("INSERT OR REPLACE INTO meta VALUES (?, ?)",
                           ("carried", "1")))
            if not self.store.apply(writes):
                raise OSError("não foi possível passar a lista de tarefas")
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        sync_folder(self.state_dir)
        return True

    def _load(self):
        bad = []
        for row in self.store.rows():
            task = Task.from_row(row)
            if task is None:
                warn("tarefa ilegível deixada de lado")
                bad.append((DELETE, (row[0],)))
                continue
            self.tasks.append(task)
        if bad and not self.store.apply(bad):
            raise OSError("não foi possível limpar a lista de tarefas")

    def _stop_leftovers(self):
        """Stops what is left of the tasks of an earlier host that ended
        without stopping them, before any task starts here; a task that was
        running reads "interrupted"."""
        writes = []
        now = int(time.time())
        for task in self.tasks:
            fields = {}
            if task.pgid:
                # Only a group still proved to be the task's is signalled,
                # and proved again before the kill.
                if group_is_task(task, self.boot):
                    stop_group(task.pgid, self.options.grace,
                               lambda: group_is_task(task, self.boot))
                fields.update(pgid=0, boot="", leader="")
            if task.pgid or task.state == "running":
                # What left the group, or outlived a leader killed with its
                # host, where the mark shows it.
                stop_marked(task.id, self.options.grace)
            if task.state == "running":
                fields.update(state="interrupted", reason=REASON_INTERRUPTED,
                              ended=task.ended or now)
            if fields:
                writes.append(update(task, fields))
                for name, value in fields.items():
                    setattr(task, name, value)
        if writes and not self.store.apply(writes):
            raise OSError("não foi possível gravar a lista de tarefas")

    def _change(self, task, **fields):
        """Saves a change of one task, then makes it in memory; False when
        it could not be saved, and nothing changed. Called with the
        condition held."""
        if not self.store.apply([update(task, fields)]):
            return False
        for name, value in fields.items():
            setattr(task, name, value)
        return True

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

    def _trim_outputs(self):
        """Keeps the logs within OUTPUT_BUDGET: the logs of the oldest ended
        tasks go first; the tasks stay listed."""
        with self.cond:
            ended = [t for t in self.tasks if t.state in FINISHED]
            everyone = list(self.tasks)
        sizes = {}
        for task in everyone:
            try:
                sizes[task.id] = os.lstat(self._output_path(task)).st_size
            except OSError:
                sizes[task.id] = 0
        total = sum(sizes.values())
        for task in ended:
            if total <= OUTPUT_BUDGET:
                break
            if sizes[task.id]:
                try:
                    os.unlink(self._output_path(task))
                except OSError:
                    continue
                total -= sizes[task.id]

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
        # The central delivers a job again when its result was lost: the
        # job's id names the task it started, as a key does.
        job_id = member(job, "id")
        if (not isinstance(job_id, str) or not encodable(job_id)
                or len(job_id.encode("utf-8")) > MAX_JOB_ID):
            job_id = ""
        with self.cond:
            for task in self.tasks:
                if (key and task.key == key) or (job_id
                                                 and task.job == job_id):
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
            task = Task(id=secrets.token_hex(16), key=key, job=job_id,
                        state="queued", agent=agent, provider=model[0],
                        model=model[1], text=text, created=now,
                        after=after if after > now else 0,
                        started=0, ended=0, reason="", pgid=0, boot="",
                        leader="")
            dropped = self._prune()
            if not self.store.apply([insert(task)] +
                                    [delete(t) for t in dropped]):
                # Not on disk, so not started: the phone app may try again.
                raise Refusal(502, NOT_SAVED)
            self.tasks = [t for t in self.tasks if t not in dropped]
            self.tasks.append(task)
            self.cond.notify_all()
        for old in dropped:
            try:
                os.unlink(self._output_path(old))
            except OSError:
                pass
        return task.summary()

    def _prune(self):
        """The oldest finished tasks that leave the list so that one more
        fits within MAX_KEPT."""
        excess = len(self.tasks) + 1 - MAX_KEPT
        dropped = []
        for task in self.tasks:
            if excess <= 0:
                break
            if task.state in FINISHED:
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
        # A little more than is shown, so that a control sequence cut at
        # the start of the window is less likely.
        window = OUTPUT_TAIL + 4096
        try:
            data, more, dropped = read_log(path, window)
        except (OSError, ValueError):
            data, more, dropped = b"", False, 0
        data = plain_output(data)
        answer["output"] = tail_text(data)
        answer["truncated"] = more or len(data) > OUTPUT_TAIL
        answer["dropped"] = dropped
        return answer

    def _cancel_job(self, job):
        """A queued task never runs; a running one is stopped by the worker.
        Cancelling a finished task changes nothing, so a job delivered twice
        answers the same."""
        with self.cond:
            task = self._target(job)
            run = self.run
            if run is not None and run.task is task and run.exited:
                # Its program ended first: that decides how the task
                # ends, which the worker saves once it has cleaned up.
                return task.summary()
            if task.state in ("queued", "running"):
                if not self._change(task, state="cancelled",
                                    reason=REASON_CANCELLED,
                                    ended=int(time.time())):
                    raise Refusal(502, NOT_SAVED)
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
            self.worker.join(2 * (self.options.grace + KILL_WAIT) + 1.0)

    def _next_due(self):
        return next_due(self.tasks, time.time())

    def _work(self):
        """Runs the tasks in turn. Whatever fails with one task ends that
        task as failed; the worker goes on with the next."""
        while True:
            task = None
            try:
                picked = self._next_task()
                if picked is None:
                    return
                task, argv, path = picked
                self._run(task, argv, path)
            except Exception as err:
                # A system's refusal (no descriptor left, say) in one line;
                # anything else with where it came from.
                warn("falha ao rodar uma tarefa: " + (
                    str(err) if isinstance(err, OSError)
                    else "\n" + traceback.format_exc()))
                if task is not None:
                    self._finish(task, "failed", REASON_HOST_FAILED)
                with self.cond:
                    self.cond.wait(RETRY)  # never a busy loop of failures
            try:
                reap_orphans()
                self._trim_outputs()
            except Exception:
                warn("falha ao limpar depois de uma tarefa:\n" +
                     traceback.format_exc())

    def _next_task(self):
        """Waits for the next task whose time has come and saves it as
        running; answers it with its command line and log path, or None
        when the host stops."""
        with self.cond:
            while True:
                if self.stopping:
                    return None
                task, wait = self._next_due()
                if task is None:
                    self.cond.wait(wait)
                    reap_orphans()
                    continue
                now = int(time.time())
                refused = None
                if task.agent == "build" and not self.options.build:
                    # Queued before the build permission was withdrawn.
                    refused = MODE_REFUSED
                elif (task.provider, task.model) not in self.models:
                    # Queued while its model was free; no longer.
                    refused = NO_MODEL
                if refused:
                    if not self._change(task, state="failed",
                                        reason=refused, ended=now):
                        self.cond.wait(RETRY)
                elif self._change(task, state="running", started=now):
                    break
                else:
                    # Not on disk, so not started: tried again shortly.
                    self.cond.wait(RETRY)
            # The instruction goes on standard input, never on the command
            # line, which every user of the computer can read.
            argv = [self.opencode, "run", "--model", task.model_ref(),
                    "--agent", task.agent]
            return task, argv, self._output_path(task)

    def _instruction_file(self, task):
        """A descriptor of a file that holds the task's instruction, for the
        program's standard input: made in the private state folder and
        removed at once, so that nothing else can open it."""
        for _ in range(100):
            path = os.path.join(self.state_dir,
                                ".input-" + secrets.token_hex(8))
            try:
                fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL
                             | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
            except FileExistsError:
                continue
            break
        else:
            raise OSError("nenhum nome livre para a instrução")
        try:
            os.unlink(path)
            write_all(fd, task.text.encode("utf-8"))
            os.lseek(fd, 0, os.SEEK_SET)
        except BaseException:
            os.close(fd)
            raise
        return fd

    def _task_environment(self, task):
        """The connector's environment without its secrets, with the task's
        mark and PWD, and a PATH of absolute folders only: an empty or
        relative entry would find programs in the project itself."""
        env = {name: value for name, value in os.environ.items()
               if name not in CONNECTOR_SECRETS}
        # The released `opencode run` takes its folder from PWD.
        env["PWD"] = self.project
        env[TASK_MARK] = task.id
        if "PATH" in env:
            folders = [d for d in env["PATH"].split(os.pathsep)
                       if os.path.isabs(d)]
            if folders:
                env["PATH"] = os.pathsep.join(folders)
            else:
                del env["PATH"]  # the system's default search path
        return env

    def _spawn(self, task, argv, out):
        """Starts the task's program in a session of its own, through the
        gate, once its process group is on disk. Answers the process, or
        None when it did not start (the task is then finished)."""
        fds = []  # closed on the way out
        try:
            go_r, go_w = os.pipe()
            fds += [go_r, go_w]
            status_r, status_w = os.pipe()
            fds += [status_r, status_w]
            text_fd = self._instruction_file(task)
            fds.append(text_fd)
            # A session of its own, so the whole task can be stopped as one
            # process group and a terminal's signals do not reach it.
            proc = subprocess.Popen(
                [sys.executable, "-I", "-c", GATE, str(go_r), str(status_w),
                 str(os.getpid())] + argv,
                cwd=self.project, env=self._task_environment(task),
                stdin=text_fd, stdout=out, stderr=subprocess.STDOUT,
                start_new_session=True, close_fds=True,
                pass_fds=(go_r, status_w))
        except BaseException as err:
            for fd in fds:
                os.close(fd)
            if not isinstance(err, (OSError, ValueError,
                                    subprocess.SubprocessError)):
                raise
            try:
                write_all(out, ("host_service: " + str(err) + "\n").encode(
                    "utf-8", "replace"))
            except OSError:
                pass
            self._finish(task, "failed", REASON_NO_START)
            return None
        for fd in (go_r, status_w, text_fd):
            os.close(fd)
        try:
            # Read before the lock is taken: on macOS it asks `ps`.
            leader = start_time(proc.pid)
            with self.cond:
                recorded = task.state == "running" and self._change(
                    task, pgid=proc.pid, boot=self.boot, leader=leader)
            if recorded:
                try:
                    os.write(go_w, b"g")
                except OSError:
                    pass
        finally:
            os.close(go_w)  # without the byte, the gate ends at once
            with os.fdopen(status_r, "rb") as status:
                failure = status.read()
        if recorded and not failure:
            return proc
        proc.wait()
        if failure:
            try:
                write_all(out, b"host_service: " + failure + b"\n")
            except OSError:
                pass
        self._finish(task, "failed", REASON_NO_START)
        return None

    def _run(self, task, argv, path):
        """Runs one task to its end. Whatever fails on the way ends the
        task as failed, stops its group (still the host's to signal: the
        leader is not reaped before it) and closes what it opened."""
        fds = []  # descriptors that no thread has taken over
        pump = proc = None
        try:
            try:
                log_fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC
                                 | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
            except OSError as err:
                self._finish(task, "failed", REASON_NO_START)
                warn("arquivo de saída: " + str(err))
                return
            fds.append(log_fd)
            out_r, out_w = os.pipe()
            fds += [out_r, out_w]
            pump = Pump(out_r, Log(log_fd))
            fds = [out_w]  # the pump holds the others now
            pump.start()
            proc = self._spawn(task, argv, out_w)
            fds.remove(out_w)
            os.close(out_w)
            if proc is not None:
                self._follow(task, proc, pump)
        except BaseException:
            if proc is not None and proc.returncode is None:
                signal_group(proc.pid, signal.SIGKILL)
                proc.wait()
            self._finish(task, "failed", REASON_HOST_FAILED)
            raise
        finally:
            for fd in fds:
                os.close(fd)
            if pump is not None:
                pump.finish(OUTPUT_LINGER)
            with self.cond:
                self.run = None

    def _follow(self, task, proc, pump):
        """Waits for the task's program to end, or stops it, then stops
        whatever the task left running and saves how it ended."""
        run = Run(task, proc)
        with self.cond:
            self.run = run
        threading.Thread(target=self._watch, args=(run,), name="watch",
                         daemon=True).start()
        deadline = time.monotonic() + self.options.time_limit
        with self.cond:
            while True:
                # A cancel saved before the program ended wins; one that
                # comes after is refused, so a task is never both.
                if task.state != "running":
                    why = "cancel"
                    break
                if run.exited:
                    why = "exit"
                    break
                if self.stopping:
                    why = "stop"
                    break
                left = deadline - time.monotonic()
                if left <= 0:
                    why = "limit"
                    break
                self.cond.wait(left)
        pgid = proc.pid
        if why != "exit":
            self._stop(run)
        # What the task left in its group ends with it. The leader is not
        # yet reaped, so the group's number cannot be taken by another
        # program meanwhile.
        stop_group(pgid, self.options.grace)
        # What left the group, where the system shows it by its mark.
        stop_marked(task.id, self.options.grace)
        code = proc.wait() if run.exited else None
        # Output that a process outside the group still holds open is
        # given up a little after the task ended.
        pump.finish(OUTPUT_LINGER)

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
        else:
            # A cancelled task was finished when the job came; its group is
            # gone now.
            self._forget_group(task)

    def _watch(self, run):
        """Reports the exit of the task's process. Where the system allows,
        the process is left unreaped, so its group id cannot be taken by
        another process before the group is stopped."""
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
        """Saves the task's end, trying again until it is on disk. A host
        that ends first leaves it "running" on disk, which the next host
        reads as interrupted: it never runs again."""
        with self.cond:
            while task.state == "running":
                if self._change(task, state=state, reason=reason,
                                ended=int(time.time()), pgid=0, boot="",
                                leader=""):
                    break
                if self.stopping:
                    break
                self.cond.wait(RETRY)
            self.cond.notify_all()

    def _forget_group(self, task):
        """Clears the recorded group of a task that ended otherwise, trying
        again until it is on disk, so that no group number outlives its
        task."""
        with self.cond:
            while task.pgid:
                if self._change(task, pgid=0, boot="", leader=""):
                    break
                if self.stopping:
                    break
                self.cond.wait(RETRY)


# ----------------------------------------------------------------------------
# Entry


class Signals:
    """SIGTERM and SIGHUP end the host as the end of its input does. While
    the host waits for a job the wait is broken off; otherwise the job at
    hand is answered first."""

    def __init__(self):
        self.received = False
        self.waiting = False

    def __call__(self, signo, frame):
        self.received = True
        if self.waiting:
            raise Stop()


def write_answer(sink, data):
    """Writes the whole answer: a write on the raw standard output may take
    only part of it (a signal during a long answer)."""
    view = memoryview(data)
    while view:
        written = sink.write(view)
        if written is None:  # not ready: wait until it takes more
            select.select([], [sink], [])
            continue
        view = view[written:]
    sink.flush()


def serve(host, source, sink, signals=None):
    """Answers each line of `source` on `sink` until the input ends."""
    signals = signals or Signals()
    while True:
        signals.waiting = True
        try:
            if signals.received:
                return
            line = source.readline(MAX_LINE + 1)
        finally:
            signals.waiting = False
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
        write_answer(sink, encode_answer(*answer))


def main(argv=None):
    options = parse_options(argv)
    # A Ctrl-C in the connector's terminal reaches this process too; the
    # connector then closes the input, which is the signal to end. A handler
    # rather than SIG_IGN, so that the tasks' programs start with the default.
    signal.signal(signal.SIGINT, lambda signo, frame: None)
    signals = Signals()
    for signo in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signo, signals)
    try:
        host = Host(options)
    except Busy as busy:
        warn("outro serviço de agente já usa a pasta de estado " + str(busy))
        return 1
    except (OSError, sqlite3.Error) as err:
        warn("pasta de estado inutilizável: " + str(err))
        return 1
    host.start()
    try:
        serve(host, sys.stdin.buffer, sys.stdout.buffer, signals)
    except (BrokenPipeError, Stop):
        pass
    finally:
        host.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
