"""How long the agent host takes to answer "agent-run" with a full list.

Fills a fresh state folder with the largest list the host keeps (180 ended
tasks and 19 waiting, each with the longest instruction), starts the host as
the connector does, then times ROUNDS pairs of "agent-run" (which adds a task
and, the list being full, drops the oldest ended one) and "agent-cancel".

Run: python3 agent/host_service_bench.py [ROUNDS] [SCRIPT]
(SCRIPT: the host to measure, by default build/host_service.py.)
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    script = (sys.argv[2] if len(sys.argv) > 2 else
              os.path.join(HERE, "..", "build", "host_service.py"))
    text = "\U0001F600" * 16000  # four bytes each: the largest on disk
    with tempfile.TemporaryDirectory(prefix="host-bench-") as root:
        project = os.path.join(root, "project")
        state = os.path.join(root, "state")
        os.makedirs(project)
        os.makedirs(state)
        tasks = [{"id": "%032x" % n, "key": "", "agent": "plan",
                  "state": "done" if n < 180 else "queued",
                  "model": {"id": "m", "providerID": "p"}, "text": text,
                  "created": 1000 + n, "after": 4000000000 if n >= 180 else 0,
                  "started": 0, "ended": 0, "reason": ""}
                 for n in range(199)]
        with open(os.path.join(state, "tasks.json"), "w") as f:
            json.dump({"tasks": tasks}, f)
        host = subprocess.Popen(
            [sys.executable, "-I", "-u", script, "--project", project,
             "--state", state, "--opencode", "/bin/false", "--model", "p/m"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def ask(job):
            began = time.monotonic()
            host.stdin.write(json.dumps(job).encode() + b"\n")
            host.stdin.flush()
            answer = json.loads(host.stdout.readline())
            return time.monotonic() - began, answer

        ask({"work": "agent-tasks"})  # the host is up
        times = []
        for n in range(rounds):
            took, answer = ask({"work": "agent-run", "text": text,
                                "after": 4000000000, "id": "j%d" % n})
            assert answer["status"] == 200, answer
            times.append(took)
            ask({"work": "agent-cancel", "target": answer["data"]["id"]})
        host.stdin.close()
        host.wait()
        size = sum(os.path.getsize(os.path.join(state, name))
                   for name in os.listdir(state)
                   if name.startswith("tasks.db"))
    print("agent-run with a full list (%d tasks, %.1f MB on disk): "
          "median %.1f ms, slowest %.1f ms over %d answers"
          % (len(tasks), size / 1e6, statistics.median(times) * 1000,
             max(times) * 1000, rounds))


if __name__ == "__main__":
    main()
