"""A small OpenAI-compatible chat-completions server that plays the model
for a real OpenCode: loopback only, port 0, streamed (SSE) answers with one
canned reply, and a switch that makes it answer an error instead.

Every request body it receives is kept, so tests can see what reached the
model. Standard library only.
"""

import http.server
import json
import threading
import time

REPLY = "Resposta do modelo falso: tudo certo."
MODEL_ID = "tiny"


class FakeModel:
    """Serves on 127.0.0.1 at a port of the system's choosing until stop().

    fail_status: when set, every completion is answered with that status and
    an OpenAI-style error object. hold: an Event; while it is clear, a
    streamed answer stops after its first chunk and waits (so a task stays
    running), until the event is set or the client goes away.
    """

    def __init__(self):
        self.requests = []
        self.fail_status = None
        self.hold = None
        self.cond = threading.Condition()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path.rstrip("/").endswith("/models"):
                    body = json.dumps({"object": "list", "data": [
                        {"id": MODEL_ID, "object": "model"}]}).encode()
                    self._send(200, "application/json", body)
                else:
                    self._send(404, "application/json", b"{}")

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length)
                try:
                    body = json.loads(raw or b"{}")
                except ValueError:
                    body = {}
                with fake.cond:
                    fake.requests.append(body)
                    fake.cond.notify_all()
                if not self.path.endswith("/chat/completions"):
                    self._send(404, "application/json", b"{}")
                    return
                if fake.fail_status is not None:
                    err = json.dumps({"error": {
                        "message": "modelo falso: falha pedida pelo teste",
                        "type": "invalid_request_error",
                        "code": "fake_failure"}}).encode()
                    self._send(fake.fail_status, "application/json", err)
                    return
                try:
                    if body.get("stream"):
                        self._stream()
                    else:
                        self._whole()
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client went away: a cancelled task

            def _send(self, status, ctype, body):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def _chunk(self, delta, finish=None):
                return {"id": "chatcmpl-fake", "object":
                        "chat.completion.chunk", "created": int(time.time()),
                        "model": MODEL_ID, "choices": [{
                            "index": 0, "delta": delta,
                            "finish_reason": finish}]}

            def _event(self, obj):
                data = b"data: " + (obj if isinstance(obj, bytes) else
                                    json.dumps(obj).encode()) + b"\n\n"
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()

            def _stream(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-cache")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                words = REPLY.split(" ")
                self._event(self._chunk({"role": "assistant",
                                         "content": words[0]}))
                hold = fake.hold
                if hold is not None:
                    while not hold.wait(0.2):
                        try:  # a comment line: finds a client that left
                            self.wfile.write(b"3\r\n:\n\n\r\n")
                            self.wfile.flush()
                        except OSError:
                            return
                for word in words[1:]:
                    self._event(self._chunk({"content": " " + word}))
                self._event(self._chunk({}, "stop"))
                usage = self._chunk({})
                usage["choices"] = []
                usage["usage"] = {"prompt_tokens": 10, "completion_tokens": 8,
                                  "total_tokens": 18}
                self._event(usage)
                self._event(b"[DONE]")
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()

            def _whole(self):
                body = json.dumps({
                    "id": "chatcmpl-fake", "object": "chat.completion",
                    "created": int(time.time()), "model": MODEL_ID,
                    "choices": [{"index": 0, "finish_reason": "stop",
                                 "message": {"role": "assistant",
                                             "content": REPLY}}],
                    "usage": {"prompt_tokens": 10, "completion_tokens": 8,
                              "total_tokens": 18}}).encode()
                self._send(200, "application/json", body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                      Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       daemon=True)
        self.thread.start()

    @property
    def base_url(self):
        return "http://127.0.0.1:%d/v1" % self.port

    def wait_for_request(self, count, timeout):
        """True once `count` requests arrived, False after `timeout`."""
        with self.cond:
            return self.cond.wait_for(lambda: len(self.requests) >= count,
                                      timeout)

    def user_texts(self):
        """The text of every user message of every request, in order."""
        out = []
        for body in list(self.requests):
            for msg in body.get("messages") or []:
                if msg.get("role") != "user":
                    continue
                content = msg.get("content")
                if isinstance(content, str):
                    out.append(content)
                elif isinstance(content, list):
                    out.extend(p.get("text", "") for p in content
                               if isinstance(p, dict))
        return out

    def stop(self):
        if self.hold is not None:
            self.hold.set()
        self.server.shutdown()
        self.server.server_close()


def project_config(base_url):
    """The project's opencode.json that makes the fake OpenCode's model."""
    return {
        "$schema": "https://opencode.ai/config.json",
        "provider": {"fake": {
            "npm": "@ai-sdk/openai-compatible",
            "name": "Fake Local",
            "options": {"baseURL": base_url, "apiKey": "fake-key"},
            "models": {MODEL_ID: {"name": "Tiny Fake", "limit": {
                "context": 32000, "output": 4096}}},
        }},
        "model": "fake/" + MODEL_ID,
        "small_model": "fake/" + MODEL_ID,
        "autoupdate": False,
        "share": "disabled",
    }
