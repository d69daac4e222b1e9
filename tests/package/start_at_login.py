"""Start at login switched on by the installed program, against a local
central that answers as central.nuvra.dev.

Runs as root as the first process of private mount, network and process
namespaces (tests/package/package_test.sh starts it with unshare): brings
the loopback interface up, lays a hosts file naming central.nuvra.dev
127.0.0.1 over /etc/hosts and the throwaway authority over the CA bundle
that libcurl reads, and runs nuvra-devcentral on 127.0.0.1:443 with a
certificate for central.nuvra.dev from that authority. Then, as the test
user, the installed nuvra-connector's first guided run in the terminal:
terms yes, start at login yes, the code confirmed through the central's app
API, the online line and the start-at-login line, Ctrl+C. Last it checks
the stable copy, the agent host beside it and the autostart entry as the
build writes them (src/background/autostart*.cc).

Nothing outside the namespaces changes but the user's home. Every wait is
bounded; whatever it started is killed on every way out, and the end of
this process ends the whole process namespace.

With --login, instead of the first run: a start at login as the session
makes it, from the autostart entry, and whether it ended or went online
(login_start).

Prints what it does; exits 0 when every check held, 1 otherwise.
"""

import argparse
import json
import os
import pwd
import shlex
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "scripts"))
# The demo's output reader, app API client and the connector's texts.
from demo import (AUTOSTART_PROMPT, CODE_LINE, ONLINE_LINE,  # noqa: E402
                  QUESTION_LIMIT, TERMS_PROMPT, App, Failed, Stream)

CENTRAL_HOST = "central.nuvra.dev"
AUTOSTART_LINE = "Iniciar ao entrar no computador: ativado."
# A pairing polls every 4 s and the first heartbeat follows it.
PAIR_LIMIT = 60


def say(text):
    print(f"start_at_login: {text}", flush=True)


def reader(pipe):
    """A child's output, read on a thread so that waits are bounded."""
    return Stream(pipe, "", None)


def run(*cmd):
    subprocess.run(cmd, check=True, timeout=QUESTION_LIMIT)


def private_network(tls, ca_bundle):
    """The namespace's loopback up, the central's name on it, and the test
    authority as the only one in the bundle libcurl reads."""
    run("ip", "link", "set", "lo", "up")
    hosts = os.path.join(tls, "hosts")
    with open(hosts, "w") as f:
        f.write(f"127.0.0.1 localhost\n127.0.0.1 {CENTRAL_HOST}\n")
    os.chmod(hosts, 0o644)
    run("mount", "--bind", hosts, "/etc/hosts")
    run("mount", "--bind", os.path.join(tls, "ca.pem"), ca_bundle)


def start_central(args, children):
    central = subprocess.Popen(
        [args.devcentral, "--data", args.data, "--host", "127.0.0.1",
         "--https-port", "443", "--app-port", "0", "--quiet",
         "--cert", os.path.join(args.tls, "server.pem"),
         "--key", os.path.join(args.tls, "server-key.pem")],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE)
    children.append(central)
    out, err = reader(central.stdout), reader(central.stderr)
    line = out.wait_for(lambda t: t.split("\n")[0] if "\n" in t else None,
                        QUESTION_LIMIT)
    if line is None:
        raise Failed(f"a central local não começou: {err.text()}")
    started = json.loads(line)
    if started.get("httpsPort") != 443:
        raise Failed(f"a central não está na porta 443: {line}")
    with open(started["token"]) as f:
        token = f.read().strip()
    say(f"central local em https://{CENTRAL_HOST} (127.0.0.1:443)")
    return App(started["app"], token)


def first_run(args, app, children):
    user = pwd.getpwnam(args.user)
    connector = subprocess.Popen(
        ["/usr/bin/nuvra-connector", "-terminal", "-nome", "Pacote"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        cwd=user.pw_dir, user=user.pw_uid, group=user.pw_gid,
        extra_groups=[], env={"HOME": user.pw_dir,
                              "PATH": f"{args.opencode_dir}:/usr/bin:/bin"})
    children.append(connector)
    out, err = reader(connector.stdout), reader(connector.stderr)

    def wait_text(what, limit, why):
        if out.wait_for(lambda t: True if what in t else None, limit) is None:
            raise Failed(f"{why}: não apareceu em {limit} s\n"
                         f"saída: {out.text()}\nerros: {err.text()}")

    try:
        wait_text(TERMS_PROMPT, QUESTION_LIMIT, "pergunta dos termos")
        connector.stdin.write(b"s\n")
        connector.stdin.flush()
        wait_text(AUTOSTART_PROMPT, QUESTION_LIMIT,
                  "pergunta do início automático")
        connector.stdin.write(b"s\n")
        connector.stdin.flush()
        code = out.wait_for(
            lambda t: (m := CODE_LINE.search(t)) and m.group(1),
            QUESTION_LIMIT)
        if code is None:
            raise Failed(f"o conector não mostrou o código\nsaída: "
                         f"{out.text()}\nerros: {err.text()}")
        status, computer = app.call("POST", "/api/pair", {"code": code},
                                    timeout=QUESTION_LIMIT)
        if status != 200:
            raise Failed(f"a central recusou o código {code}: {status} "
                         f"{computer}")
        say(f"código {code} confirmado pela API do app")
        wait_text(ONLINE_LINE, PAIR_LIMIT, "linha de online")
        wait_text(AUTOSTART_LINE, PAIR_LIMIT, "linha do início automático")
        status, listed = app.call("GET", "/api/computers",
                                  timeout=QUESTION_LIMIT)
        if status != 200 or not any(
                c.get("id") == computer["id"] and c.get("online")
                for c in listed.get("computers", [])):
            raise Failed(f"a central não vê o computador online: {listed}")
        say("online na central e início automático ativado")
    finally:
        if connector.poll() is None:
            connector.send_signal(signal.SIGINT)
    try:
        status = connector.wait(QUESTION_LIMIT)
    except subprocess.TimeoutExpired:
        raise Failed("o conector não parou com Ctrl+C") from None
    if status != 0:
        raise Failed(f"o conector terminou com {status}; erros: {err.text()}")
    if err.text():
        say(f"erros do conector: {err.text()}")
    return user


def check_file(path, user, mode, content):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        raise Failed(f"{path} não existe") from None
    if not stat.S_ISREG(st.st_mode):
        raise Failed(f"{path} não é um arquivo comum")
    if st.st_uid != user.pw_uid:
        raise Failed(f"{path} não é do usuário")
    if stat.S_IMODE(st.st_mode) != mode:
        raise Failed(f"{path} tem modo {stat.S_IMODE(st.st_mode):o}, "
                     f"esperado {mode:o}")
    with open(path, "rb") as f:
        if f.read() != content:
            raise Failed(f"{path} não tem o conteúdo esperado")


def check_start_at_login(args, user):
    """What src/background/autostart*.cc write, with the paths and modes
    that src/background/autostart_test.cc expects from the build."""
    config = os.path.join(user.pw_dir, ".config")
    copy = os.path.join(config, "Nuvra", "bin",
                        f"nuvra-connector-{args.version}")
    installed = "/usr/lib/nuvra-connector"
    folder = os.lstat(os.path.dirname(copy))
    if not stat.S_ISDIR(folder.st_mode) or \
            stat.S_IMODE(folder.st_mode) != 0o700:
        raise Failed(f"{os.path.dirname(copy)} não é uma pasta 0700")
    with open(os.path.join(installed, "nuvra-connector"), "rb") as f:
        check_file(copy, user, 0o700, f.read())
    with open(os.path.join(installed, "host_service.py"), "rb") as f:
        check_file(os.path.join(os.path.dirname(copy), "host_service.py"),
                   user, 0o600, f.read())
    entry = os.path.join(config, "autostart", "dev.nuvra.connector.desktop")
    check_file(entry, user, 0o600,
               ("[Desktop Entry]\n"
                "Type=Application\n"
                "Name=Nuvra Connector\n"
                f"Exec=\"{copy}\" -background\n"
                "Terminal=false\n").encode())
    say(f"cópia estável {copy} e entrada {entry} como as do build")


def user_connectors(user):
    """The executables of the user's running connectors."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.stat(f"/proc/{pid}").st_uid != user.pw_uid:
                continue
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        if os.path.basename(exe).startswith("nuvra-connector"):
            found.append((int(pid), exe))
    return found


def login_start(args, app, children):
    """A start at login as the session makes it: the autostart entry's
    command, as the user. Prints "ended <status>" when it ended within the
    bound, or "online <executable>" once the central got a heartbeat from
    the user's connector, naming the executable that runs; then ends what
    runs."""
    user = pwd.getpwnam(args.user)
    entry = os.path.join(user.pw_dir, ".config", "autostart",
                         "dev.nuvra.connector.desktop")
    with open(entry) as f:
        command = next(line[len("Exec="):].strip() for line in f
                       if line.startswith("Exec="))
    status, listed = app.call("GET", "/api/computers", timeout=QUESTION_LIMIT)
    before = {c.get("id"): c.get("lastHeartbeat")
              for c in listed.get("computers", [])}
    connector = subprocess.Popen(
        shlex.split(command), stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        cwd=user.pw_dir, user=user.pw_uid, group=user.pw_gid,
        extra_groups=[], env={"HOME": user.pw_dir,
                              "PATH": f"{args.opencode_dir}:/usr/bin:/bin"})
    children.append(connector)
    deadline = time.monotonic() + PAIR_LIMIT
    outcome = None
    while outcome is None and time.monotonic() < deadline:
        try:
            code = connector.wait(1)
        except subprocess.TimeoutExpired:
            code = None
        running = user_connectors(user)
        if code is not None and not running:
            outcome = f"ended {code}"
            break
        status, listed = app.call("GET", "/api/computers",
                                  timeout=QUESTION_LIMIT)
        beat = any(c.get("lastHeartbeat") is not None and
                   c.get("lastHeartbeat") != before.get(c.get("id"))
                   for c in listed.get("computers", []))
        if beat and running:
            outcome = "online " + " ".join(sorted({e for _, e in running}))
    for pid, _ in user_connectors(user):
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    if outcome is None:
        raise Failed(f"o início ao entrar nem terminou nem ficou online em "
                     f"{PAIR_LIMIT} s")
    print(outcome, flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--user", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--devcentral", required=True)
    p.add_argument("--tls", required=True,
                   help="ca.pem, server.pem, server-key.pem")
    p.add_argument("--data", required=True, help="the central's data folder")
    p.add_argument("--opencode-dir", required=True,
                   help="a folder holding the OpenCode stand-in as opencode")
    p.add_argument("--ca-bundle", required=True)
    p.add_argument("--login", action="store_true",
                   help="instead of the first run, a start at login")
    args = p.parse_args()

    children = []
    try:
        private_network(args.tls, args.ca_bundle)
        app = start_central(args, children)
        if args.login:
            login_start(args, app, children)
            return 0
        user = first_run(args, app, children)
        check_start_at_login(args, user)
    except (Failed, OSError, subprocess.SubprocessError, ValueError) as e:
        print(f"start_at_login: FALHOU: {e}", file=sys.stderr, flush=True)
        return 1
    finally:
        for child in reversed(children):
            if child.poll() is None:
                child.kill()
                child.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
