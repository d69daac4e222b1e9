# A stand-in for the agent-host script, for the connector's tests: one JSON
# job per line on standard input, answers on standard output chosen by the
# job's "work" (and its "text"), an end on end of input.
import json
import os
import sys
import time


def write(text):
    sys.stdout.write(text)
    sys.stdout.flush()


def answer(status, data):
    write(json.dumps({"status": status, "data": data}) + "\n")


def main():
    while True:
        line = sys.stdin.readline()
        if not line:
            return  # end of input: finish
        job = json.loads(line)
        work = job.get("work")
        text = job.get("text") or ""
        if work == "agent-echo":
            # What the host received: its arguments, the job line as is, its
            # working folder and a variable of its environment.
            answer(200, {"argv": sys.argv[1:], "line": line, "pid": os.getpid(),
                         "cwd": os.getcwd(),
                         "mark": os.environ.get("NUVRA_AGENT_MARK", "")})
        elif work == "agent-raw":
            # The job's text is the whole answer line.
            write(text + "\n")
        elif work == "agent-size":
            # An answer line of exactly int(text) bytes, its line feed
            # included.
            head, tail = '{"status":200,"data":"', '"}\n'
            write(head + "x" * (int(text) - len(head) - len(tail)) + tail)
        elif work == "agent-nolf":
            # An answer without its line feed; keeps reading.
            write('{"status":200,"data":{}}')
        elif work == "agent-stubborn":
            # An answer without its line feed, then ignores the end of input.
            write('{"status":200,"data":{}}')
            while True:
                time.sleep(60)
        elif work == "agent-exit":
            sys.exit(0)
        else:
            answer(400, {"error": "Operação inválida."})


main()
