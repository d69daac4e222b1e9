#!/usr/bin/env python3
"""The connector's footprint while it idles online.

Runs the built connector (its test flavour, which takes the central's
address from its environment and is otherwise the shipped program) against
a local HTTPS central for a number of minutes, with the OpenCode stand-in
answering for the shared project, and prints:

  - CPU seconds per hour of the whole process (all threads);
  - voluntary context switches per minute, summed over all threads;
  - resident and private (anonymous) memory at the end, and threads;
  - TLS handshakes against requests seen by the central.

The central here is a few lines of Python that answer the connector's
endpoints the way the real one does when there is no work; it keeps
connections open, as the real one does.

Usage: bench/idle_footprint.py [--minutes M] [--build DIR]
(scripts/footprint.sh builds first and runs this.)
"""

import argparse
import http.server
import json
import os
import signal
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time

MACHINE_ID = "0123456789abcdef0123456789abcdef"
SECRET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456"
PREFIX = "/mobile-api/accounts/connectors"


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.handshakes = 0
        self.requests = {}

    def request(self, path):
        with self.lock:
            self.requests[path] = self.requests.get(path, 0) + 1


def make_certificates(folder):
    """A throwaway CA and a server certificate for 127.0.0.1."""
    ca_key = os.path.join(folder, "ca.key")
    ca = os.path.join(folder, "ca.pem")
    key = os.path.join(folder, "server.key")
    csr = os.path.join(folder, "server.csr")
    cert = os.path.join(folder, "server.pem")
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL,
             "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048",
                    "-nodes", "-keyout", ca_key, "-out", ca, "-days", "1",
                    "-subj", "/CN=footprint CA"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes",
                    "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"],
                   **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca,
                    "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
                    "-days", "1", "-extfile", ext], **quiet)
    return ca, cert, key


def start_central(cert, key, counts):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            self.rfile.read(length)
            path = self.path[len(PREFIX):] if self.path.startswith(PREFIX) else self.path
            counts.request(path)
            body = b'{"paired":true}' if path == "/poll" else b"{}"
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

        def get_request(self):
            sock, addr = super().get_request()
            with counts.lock:
                counts.handshakes += 1
            return sock, addr

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def start_opencode(build, home):
    proc = subprocess.Popen(
        [os.path.join(build, "opencode-standin"), "serve", "--hostname",
         "127.0.0.1", "--port", "0"],
        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
        env={"PATH": "/usr/bin:/bin", "HOME": home}, text=True)
    line = proc.stdout.readline().strip()
    prefix = "opencode server listening on "
    if not line.startswith(prefix):
        sys.exit("the OpenCode stand-in did not start")
    return proc, line[len(prefix):]


def store_set_up(home, project):
    nuvra = os.path.join(home, ".config", "Nuvra")
    os.makedirs(nuvra, mode=0o700)
    os.makedirs(project, mode=0o700)
    files = {
        "preferences.json": json.dumps(
            {"project": project, "build": False, "terms": 1,
             "managed": True, "autostart": False}, separators=(",", ":")),
        "connector.json": json.dumps({"id": MACHINE_ID, "secret": SECRET},
                                     separators=(",", ":")),
    }
    for name, text in files.items():
        fd = os.open(os.path.join(nuvra, name),
                     os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text + "\n")


def cpu_seconds(pid):
    """User and system time of the whole process, all threads."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def voluntary_switches(pid):
    """Voluntary context switches summed over the live threads."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def print_private_mappings(pid):
    """The mappings with private dirty memory, largest first."""
    rows, name, private = [], None, 0
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and not head[0].endswith(":"):
                if name is not None and private:
                    rows.append((private, name))
                name = head[5] if len(head) > 5 else "[anonymous]"
                private = 0
            elif head[0] == "Private_Dirty:":
                private += int(head[1])
    if name is not None and private:
        rows.append((private, name))
    for kb, where in sorted(rows, reverse=True)[:15]:
        print(f"  {kb:6d} kB  {where}")


def read_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--smaps", action="store_true",
                        help="also list the mappings that hold private memory")
    parser.add_argument("--build", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    connector = os.path.join(build, "nuvra-connector-testing")
    if not os.access(connector, os.X_OK):
        sys.exit(f"{connector} is missing: build first (scripts/build.sh)")

    with tempfile.TemporaryDirectory() as tmp:
        home = os.path.join(tmp, "home")
        store_set_up(home, os.path.join(home, "Nuvra", "Projetos"))
        ca, cert, key = make_certificates(tmp)
        counts = Counts()
        central = start_central(cert, key, counts)
        opencode, url = start_opencode(build, home)
        # The connector finds the stand-in as "opencode", whose service
        # status names the running server.
        bin_dir = os.path.join(tmp, "bin")
        os.mkdir(bin_dir)
        os.symlink(os.path.join(build, "opencode-standin"),
                   os.path.join(bin_dir, "opencode"))
        env = {
            "HOME": home,
            "PATH": bin_dir + ":/usr/bin:/bin",
            "NUVRA_TEST_CENTRAL_ORIGIN":
                f"https://127.0.0.1:{central.server_address[1]}",
            "NUVRA_TEST_CENTRAL_CA": ca,
            "STANDIN_STATUS_URL": url,
        }
        try:
            return measure(args, connector, env, counts)
        finally:
            opencode.kill()
            opencode.wait()
            central.shutdown()


def measure(args, connector, env, counts):
    # No agent host: the figures are the loop's own.
    child = subprocess.Popen(
        [connector, "-terminal", "-servico-agente", ""], env=env,
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(child.stdout),
                              daemon=True)
    reader.start()

    def wait_while_running(seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and child.poll() is None:
            time.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
        if child.poll() is not None:
            reader.join(5)
            sys.exit("the connector ended early:\n" + "".join(lines))

    try:
        # Start-up (the process itself, the first TLS handshake, OpenCode's
        # status command) is left out of the rates: they describe the hours
        # that follow.
        warmup = 30
        print(f"warming up {warmup} s, then measuring {args.minutes:g} min...",
              file=sys.stderr)
        wait_while_running(warmup)
        cpu0 = cpu_seconds(child.pid)
        switches0 = voluntary_switches(child.pid)
        with counts.lock:
            requests0 = sum(counts.requests.values())
        seconds = args.minutes * 60
        wait_while_running(seconds)

        if args.smaps:
            print_private_mappings(child.pid)
        cpu = cpu_seconds(child.pid) - cpu0
        switches = voluntary_switches(child.pid) - switches0
        with counts.lock:
            measured = sum(counts.requests.values()) - requests0
        rss = read_kb(child.pid, "VmRSS")
        anon = read_kb(child.pid, "RssAnon")
        threads = read_kb(child.pid, "Threads")
        child.send_signal(signal.SIGINT)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        reader.join(5)
    finally:
        if child.returncode is None:
            child.kill()
            child.wait()

    online = any("Computador online" in l for l in lines)
    minutes = seconds / 60
    total = sum(counts.requests.values())
    print(f"measured minutes             {minutes:g} (after {warmup} s of warm-up)")
    print(f"online                       {'yes' if online else 'NO'}"
          f" (exit status {child.returncode})")
    print(f"requests in those minutes    {measured}")
    print(f"CPU seconds per hour         {cpu * 60 / minutes:.3f}"
          f"  (goal <= {0.053 * 60:.2f}: Go net/http, 0.053 s/min)")
    print(f"CPU seconds per minute       {cpu / minutes:.4f}")
    print(f"voluntary switches / minute  {switches / minutes:.1f}"
          f"  (goal <= 150: a quarter of Go's ~600)")
    print(f"resident memory at the end   {rss / 1024:.1f} MB")
    print(f"private (anonymous) memory   {anon / 1024:.1f} MB"
          f"  (goal <= 1.1 MB: Go's)")
    print(f"threads at the end           {threads}")
    print(f"requests seen by the central {total} "
          f"{dict(sorted(counts.requests.items()))}")
    print(f"TLS handshakes               {counts.handshakes}  (goal 1)")
    whole = usage.ru_utime + usage.ru_stime
    print(f"whole run, start-up included {whole:.3f} s CPU, {usage.ru_nvcsw} "
          f"voluntary switches (children it reaped included)")
    return 0 if online else 1


if __name__ == "__main__":
    sys.exit(main())
