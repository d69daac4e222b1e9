#!/usr/bin/env python3
"""The phone simulator page in a real browser, with a real connector.

Headless Chromium (Debian's chromium and chromium-driver, driven by
python3-selenium) opens the page of a nuvra-devcentral on free loopback
ports, 390 px wide as a phone. The connector's test flavour, pointed at
that central, runs in a fresh HOME with the OpenCode stand-in on its PATH.
A second computer, played here over the connector endpoints, allows
building. Each step prints what it saw as a table:

  - the screens in order (Computadores -> Computador -> Conversa -> back),
    each with its content on arrival, without a refresh press, and never an
    empty state before its list came;
  - the message box's checks: empty, spaces only, 16,001 characters (of
    two bytes, and of four) refused on the page with the reason shown and
    no job reaching the central; 16,000 accepted, folded with "mostrar
    mais";
  - a read-only conversation without a message box;
  - Construir offered only on the computer that allows it, with how to turn
    it on where it does not;
  - the agent's tasks: one runs to done, one is cancelled;
  - revoking ends the connector.

A second test pauses the connector (SIGSTOP) while the page sends a
prompt: the central withdraws the job after the page's wait, the page says
it will not run, and after SIGCONT it never runs; sent again, it runs once.

Screenshots of the four screens at 390 px are left in the build folder
(simulator-computadores.png, -computador, -conversa, -tarefas).

Run by ctest as Browser.SimulatorPage, with NUVRA_BUILD_DIR naming the build
folder. Exits 77 (skipped) when Chromium, its driver or selenium is missing.
"""

import json
import os
import secrets
import shutil
import signal
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "scripts"))
import demo  # noqa: E402  (the demo's output reader and app API client)

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait
    HAVE_SELENIUM = True
except ImportError:
    HAVE_SELENIUM = False

BUILD = os.environ.get("NUVRA_BUILD_DIR", "")
SEEDED = "ses_navegador00000000000001"
SEEDED_TITLE = "Feita no PC"
WIDTH = 390
HEIGHT = 844
# Generous for a loaded machine running the rest of the suite beside: a
# job waits for the connector's next poll (a few seconds), and the page
# gives up on one that was not taken within 20 s.
START_LIMIT = 60
JOB_LIMIT = 75
ONLINE_LIMIT = 60
EXIT_LIMIT = 30
# A task waits for its turn, then for the stand-in's delay (20 s here).
TASK_LIMIT = 90
# The page's wait for a job to be taken, and a margin.
WITHDRAW_LIMIT = 45
CONNECTORS = "/mobile-api/accounts/connectors"


def read_first_line(proc, seconds, what):
    """The first line a child prints on its standard output, bounded."""
    stream = demo.Stream(proc.stdout, "", None)
    line = stream.wait_for(
        lambda t: t.split("\n", 1)[0] if "\n" in t else None, seconds)
    if line is None:
        raise AssertionError(f"{what} did not start: {stream.text()!r}")
    return line


def table(title, header, rows):
    """Prints rows under a header as a plain-text table."""
    cells = [header] + [[str(c) for c in r] for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(header))]
    line = lambda r: "| " + " | ".join(  # noqa: E731
        c.ljust(w) for c, w in zip(r, widths)) + " |"
    print(f"\n{title}", flush=True)
    print(line(header))
    print("|-" + "-|-".join("-" * w for w in widths) + "-|")
    for r in cells[1:]:
        print(line(r))
    sys.stdout.flush()


class FakeComputer:
    """A computer played over the connector endpoints: paired through the
    app API, reporting a heartbeat that allows building, and answering
    "list" and "models" with empty lists."""

    def __init__(self, central, app, name):
        self.origin = central["central"] + CONNECTORS
        self.context = ssl.create_default_context(cafile=central["ca"])
        started = self.post("/start", {"name": name, "platform": "darwin"})
        self.id, self.secret = started["id"], started["secret"]
        status, paired = app.call("POST", "/api/pair",
                                  {"code": started["code"]})
        if status != 200:
            raise AssertionError(f"pairing the fake computer: {paired}")
        self.beat()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def post(self, path, body):
        headers = {"Content-Type": "application/json"}
        if getattr(self, "secret", None):
            headers["Authorization"] = f"Bearer {self.secret}"
        req = urllib.request.Request(self.origin + path,
                                     data=json.dumps(body).encode(),
                                     headers=headers, method="POST")
        with urllib.request.urlopen(req, context=self.context,
                                    timeout=10) as res:
            return json.loads(res.read())

    def beat(self):
        self.post("/heartbeat", {"id": self.id, "opencode": True,
                                 "workspace": True, "persistentAgent": False,
                                 "build": True})

    def serve(self):
        beaten = time.monotonic()
        while not self.stopping.wait(0.3):
            try:
                if time.monotonic() - beaten > 20:
                    self.beat()
                    beaten = time.monotonic()
                job = self.post("/jobs", {"id": self.id}).get("job")
                if job:
                    self.post("/result", {"id": self.id, "job": job["id"],
                                          "status": 200, "data": []})
            except OSError:
                pass

    def stop(self):
        self.stopping.set()
        self.thread.join(10)


class SimulatorPageTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="nuvra-browser-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.procs = []
        self.addCleanup(self.stop_all)
        self.home = os.path.join(self.tmp, "home")
        self.project = os.path.join(self.home, "Nuvra", "Projetos")
        os.makedirs(os.path.join(self.tmp, "bin"))
        os.makedirs(self.home, mode=0o700)
        os.symlink(os.path.join(BUILD, "opencode-standin"),
                   os.path.join(self.tmp, "bin", "opencode"))
        self.password = secrets.token_hex(16)
        self.out = self.err = self.log = None
        self.driver = None

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                # A paused connector must hear the end too.
                p.send_signal(signal.SIGCONT)
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            # The output pipes are closed by their readers at their end.
            if p.stdin:
                p.stdin.close()

    def spawn(self, args, env=None, stdin=subprocess.DEVNULL, stderr=None):
        p = subprocess.Popen(args, env=env, stdin=stdin,
                             stdout=subprocess.PIPE,
                             stderr=stderr or subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def base_env(self):
        return {"HOME": self.home,
                "PATH": os.path.join(self.tmp, "bin") + ":/usr/bin:/bin",
                "LANG": "C.UTF-8",
                "OPENCODE_PASSWORD": self.password}

    def start_central(self):
        # The request log tells when the connector asked for jobs.
        p = self.spawn([os.path.join(BUILD, "nuvra-devcentral"),
                        "--data", os.path.join(self.tmp, "central"),
                        "--https-port", "0", "--app-port", "0"],
                       stderr=subprocess.PIPE)
        self.log = demo.Stream(p.stderr, "", None)
        central = json.loads(read_first_line(p, START_LIMIT,
                                             "nuvra-devcentral"))
        self.db = os.path.join(self.tmp, "central", "central.db")
        return central

    def start_standin(self):
        state = os.path.join(self.tmp, "opencode-state.json")
        with open(state, "w") as f:
            json.dump({"sessions": [{
                "id": SEEDED, "title": SEEDED_TITLE, "agent": "build",
                "location": {"directory": self.project},
                "messages": [
                    {"id": "msg_1", "type": "user", "text": "oi"},
                    {"id": "msg_2", "type": "assistant",
                     "outcome": "completed", "agent": "build",
                     "content": [{"type": "text",
                                  "text": "Olá! Em que posso ajudar?"}]},
                ]}]}, f)
        p = self.spawn([os.path.join(BUILD, "opencode-standin"), "serve",
                        "--hostname", "127.0.0.1", "--port", "0",
                        "--state", state], env=self.base_env())
        read_first_line(p, START_LIMIT, "opencode-standin")

    def start_connector(self, central, run_delay_ms):
        env = self.base_env()
        env.update({"NUVRA_TEST_CENTRAL_ORIGIN": central["central"],
                    "NUVRA_TEST_CENTRAL_CA": central["ca"],
                    "STANDIN_RUN_DELAY_MS": str(run_delay_ms)})
        connector = self.spawn(
            [os.path.join(BUILD, "nuvra-connector-testing"), "-terminal",
             "-nome", "PC do navegador"],
            env=env, stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = demo.Stream(connector.stdout, "", None)
        self.err = demo.Stream(connector.stderr, "", None)
        for prompt, answer in ((demo.TERMS_PROMPT, "s\n"),
                               (demo.AUTOSTART_PROMPT, "n\n")):
            self.assertIsNotNone(self.out.wait_for(
                lambda t: True if t.endswith(prompt) else None, START_LIMIT),
                self.out.text())
            connector.stdin.write(answer.encode())
            connector.stdin.flush()
        code = self.out.wait_for(
            lambda t: (m := demo.CODE_LINE.search(t)) and m.group(1),
            START_LIMIT)
        self.assertIsNotNone(code, self.out.text())
        return connector, code

    def start_browser(self, app):
        profile = os.path.join(self.tmp, "chromium")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        # Root needs --no-sandbox; the machine has no network beyond
        # loopback, so nothing may try to reach out.
        for flag in ("--headless", "--no-sandbox", "--disable-gpu",
                     "--disable-quic", "--no-first-run",
                     "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--no-proxy-server",
                     "--hide-scrollbars",
                     f"--user-data-dir={profile}"):
            options.add_argument(flag)
        service = Service(CHROMEDRIVER,
                          log_path=os.path.join(self.tmp, "chromedriver.log"))
        driver = webdriver.Chrome(service=service, options=options)
        self.addCleanup(driver.quit)
        self.driver = driver
        # The window's inner size is the phone's screen.
        driver.set_window_size(WIDTH, HEIGHT)
        inner = driver.execute_script(
            "return [window.innerWidth, window.innerHeight]")
        driver.set_window_size(WIDTH + (WIDTH - inner[0]),
                               HEIGHT + (HEIGHT - inner[1]))
        driver.set_page_load_timeout(START_LIMIT)
        driver.get(app)
        return driver

    # --- Reading the page -------------------------------------------------

    def wait(self, seconds, condition, what):
        try:
            return WebDriverWait(self.driver, seconds,
                                 poll_frequency=0.1).until(condition)
        except TimeoutException:
            said = [s.text()[-2000:] for s in (self.out, self.err) if s]
            self.fail(f"{what} (no more than {seconds} s); the page says: "
                      f"{self.message()!r}; the connector: {said!r}")

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def shown(self, css):
        """Whether the element is laid out (it and its screen not hidden);
        read in the page, as the lists are drawn again while it is read."""
        return self.driver.execute_script(
            "const e = document.querySelector(arguments[0]);"
            "return !!e && e.getClientRects().length > 0", css)

    def text(self, css):
        return self.driver.execute_script(
            "const e = document.querySelector(arguments[0]);"
            "return e ? e.innerText : null", css)

    def tap(self, css):
        """Clicks an element once its screen shows it (the browser's back
        changes screens a moment later). In the page, as the lists are
        drawn again as their answers come."""
        self.wait(20, lambda d: self.shown(css), f"{css} never showed")
        self.driver.execute_script(
            "document.querySelector(arguments[0]).click()", css)

    def message(self):
        m = self.driver.find_element(By.ID, "message")
        return m.text if m.is_displayed() else ""

    def screen(self):
        return self.driver.execute_script(
            "const s = [...document.querySelectorAll('.screen')]"
            ".find((x) => !x.hidden); return s ? s.dataset.screen : null")

    def arrive(self, what, click_css, screen, content_css, empty_css):
        """Clicks, then watches the new screen until its content shows:
        the screen, the seconds it took, and whether an empty state or
        nothing at all showed before the content came (it must not)."""
        began = time.monotonic()
        self.tap(click_css)
        false_empty = []
        blank = []

        # Read in one go, so that no answer lands between two readings.
        look = """
            const seen = (css) => {
              const e = css && document.querySelector(css);
              return !!e && e.getClientRects().length > 0;
            };
            const s = [...document.querySelectorAll('.screen')]
                .find((x) => !x.hidden);
            return {
              screen: s ? s.dataset.screen : null,
              content: seen(arguments[0]),
              empty: seen(arguments[1]) ?
                  document.querySelector(arguments[1]).innerText : null,
              loading: [...document.querySelectorAll('.loading')]
                  .some((e) => e.getClientRects().length > 0),
              text: s ? s.innerText : '',
            };"""

        def content(d):
            now = d.execute_script(look, content_css, empty_css)
            if now["screen"] != screen:
                return False
            if now["content"]:
                return True
            if now["empty"] is not None:
                false_empty.append(now["empty"])
            if not now["loading"]:
                blank.append(now["text"])
            return False
        self.wait(JOB_LIMIT, content, f"{what}: no content on arrival")
        took = time.monotonic() - began
        return [what, screen, f"{took:.1f} s", "não" if not false_empty
                else f"sim: {false_empty[0]!r}",
                "sim" if not blank else f"não: {blank[0]!r}"], \
            not false_empty and not blank

    def jobs_at_central(self, work):
        with sqlite3.connect(f"file:{self.db}?mode=ro", uri=True) as db:
            return db.execute("SELECT count(*) FROM jobs WHERE work = ?",
                              (work,)).fetchone()[0]

    def set_text(self, css, text):
        """Puts a long text in a field at once, as a paste does."""
        self.driver.execute_script(
            "const t = document.querySelector(arguments[0]);"
            "t.value = arguments[1];"
            "t.dispatchEvent(new Event('input', {bubbles: true}));",
            css, text)

    def snap(self, name, bottom=False):
        """A picture of the screen as it is, once no job is awaited."""
        self.wait(JOB_LIMIT, lambda d: not self.shown("#busy"),
                  "the page kept waiting for the computer")
        self.driver.execute_script(
            "window.scrollTo(0, arguments[0] ? "
            "document.documentElement.scrollHeight : 0)", bottom)
        shot = os.path.join(BUILD, f"simulator-{name}.png")
        self.assertTrue(self.driver.save_screenshot(shot), shot)

    def pair_through_page(self, code):
        self.find("#pair-code").clear()
        self.find("#pair-code").send_keys(code.lower())
        self.find("#pair-name").send_keys("PC da Ana")
        self.find("#pair-submit").click()
        self.wait(20, lambda d: 'Computador "PC da Ana" pareado.' in
                  self.message(), "the page confirmed no pairing")

    # --- The tests ----------------------------------------------------------

    def test_screens_checks_before_sending_tasks_and_revoke(self):
        central = self.start_central()
        self.start_standin()
        # The printed address: the app token rides in its fragment.
        self.assertIn("#t=", central["page"])
        driver = self.start_browser(central["page"])
        app = demo.App(central["page"])
        self.wait(20, lambda d: self.shown("#computers-empty"),
                  "the empty list never showed")
        self.assertTrue(driver.find_element(By.ID, "pair-section")
                        .get_attribute("open"))

        # A new run's address pasted into the open tab changes only the
        # fragment: the page takes the token in it without a reload.
        token = central["page"].split("#t=", 1)[1]
        driver.execute_script("location.hash = 't=' + 'x'.repeat(43)")
        self.wait(20, lambda d: "endereço completo" in self.message(),
                  "a wrong token was not refused")
        driver.execute_script("location.hash = 't=' + arguments[0]", token)
        self.wait(20, lambda d: self.message() == "" and self.shown(
            "#computers-empty"), "the right token was not taken")
        # A refused code: the reason in words, its HTTP status folded away.
        self.find("#pair-code").send_keys("0000-0000")
        self.find("#pair-submit").click()
        self.wait(20, lambda d: self.shown("#pair-message"),
                  "a wrong code was not refused")
        said = self.text("#pair-message")
        self.assertTrue(said.startswith("Código não encontrado."), said)
        self.assertNotIn("404", said)
        self.assertIn("Detalhes", said)
        driver.execute_script(
            "document.querySelector('#pair-message details').open = true")
        self.assertIn("Resposta HTTP 404.", self.text("#pair-message"))

        # The agent's tasks run long enough to be seen queued and running,
        # and to be cancelled.
        connector, code = self.start_connector(central, 20000)

        # Pairing opens the computer: it reads "conectando…" until its
        # first heartbeat, never "offline", and its conversations come
        # without a press.
        self.pair_through_page(code)
        self.assertEqual(self.screen(), "computer")
        computer = self.wait(20, lambda d: next(
            (c["id"] for c in app.call("GET", "/api/computers")[1]
             ["computers"]), None), "no computer was listed")
        self.assertRegex(computer, r"^[0-9a-f]{32}$")
        statuses = []

        def online(d):
            statuses.append(self.find("#computer-status").text)
            return statuses[-1] == "online" and self.shown(
                f"#session-{SEEDED}")
        self.wait(ONLINE_LIMIT, online,
                  "the computer never showed online with its conversations")
        table("Depois do pareamento: o estado do computador, lido a cada "
              "0,1 s", ["estado", "leituras"],
              [[s, statuses.count(s)] for s in dict.fromkeys(statuses)])
        self.assertNotIn("offline", statuses)
        self.assertFalse(self.shown("#sessions-empty"))
        self.assertEqual(self.find("#computer-name").text, "PC da Ana")
        self.assertIn("OpenCode: sim", self.find("#flag-opencode").text)
        fake = FakeComputer(central, app, "Mac que constrói")
        self.addCleanup(fake.stop)

        # The screens in order, each entered with one tap and showing its
        # content with no refresh press.
        self.tap("#computer-back")
        self.wait(20, lambda d: len(d.find_elements(
            By.CSS_SELECTOR, "#computers li")) == 2, "two computers listed")
        self.assertFalse(driver.find_element(By.ID, "pair-section")
                         .get_attribute("open"),
                         "the pairing card stayed open with computers")
        self.snap("computadores")
        steps = [
            ("lista -> computador", f"#computer-{computer}", "computer",
             f"#session-{SEEDED}", "#sessions-empty"),
            ("computador -> conversa (somente leitura)",
             f"#session-{SEEDED}", "conversation",
             "#transcript li[data-type=assistant]", "#transcript-empty"),
            ("voltar -> computador", "#conversation-back", "computer",
             f"#session-{SEEDED}", "#sessions-empty"),
            ("voltar -> lista", "#computer-back", "computers",
             f"#computer-{computer}", "#computers-empty"),
            ("lista -> computador", f"#computer-{computer}", "computer",
             f"#session-{SEEDED}", "#sessions-empty"),
        ]
        rows, good = [], []
        for what, click, screen, content, empty in steps:
            row, ok = self.arrive(what, click, screen, content, empty)
            rows.append(row)
            good.append(ok)
            if screen == "conversation":
                # Read-only: the transcript, and no message box.
                row.append("sem caixa de mensagem" if not self.shown(
                    "#composer") and self.shown("#readonly-note") else
                    "COM caixa de mensagem")
                self.assertFalse(self.shown("#composer"))
                self.assertFalse(self.shown("#prompt-send"))
                self.assertFalse(self.shown("#interrupt"))
                self.assertIn("somente leitura",
                              self.find("#readonly-note").text.lower())
            else:
                row.append("")
        table("Telas em ordem, cada uma com seu conteúdo na chegada",
              ["passo", "tela", "conteúdo em", "estado vazio antes",
               "\"Carregando…\" até o conteúdo", "observação"], rows)
        self.assertTrue(all(good), rows)
        # The browser's own back button walks the screens too.
        self.tap(f"#session-{SEEDED}")
        self.wait(JOB_LIMIT, lambda d: self.screen() == "conversation" and
                  self.shown("#transcript li"), "conversation again")
        driver.back()
        self.wait(10, lambda d: self.screen() == "computer",
                  "the browser's back did not return to the computer")

        # Construir: offered only where the computer allows it, and where
        # it does not, the page says how to turn it on.
        build_rows = []
        for name, cid, allowed in (("PC da Ana", computer, False),
                                   ("Mac que constrói", fake.id, True)):
            if self.screen() != "computers":
                self.tap("#computer-back")
            self.tap(f"#computer-{cid}")
            self.wait(20, lambda d: self.screen() == "computer" and
                      self.shown("#flag-build"), "the computer's flags")
            self.tap("#new-session summary")
            option = self.find('#new-agent option[value="build"]')
            offered = option.is_enabled() and option.is_displayed()
            hint = self.find("#new-build-off").text if self.shown(
                "#new-build-off") else ""
            build_rows.append([name, self.find("#flag-build").text,
                               "sim" if offered else "não", hint or "—"])
            self.assertEqual(offered, allowed, name)
            if allowed:
                self.assertEqual(hint, "")
            else:
                self.assertIn("nuvra-connector -configurar", hint)
            self.find("#new-session summary").click()
        table("Modo Construir (build) na nova conversa",
              ["computador", "sinal", "oferecido", "aviso"], build_rows)
        fake.stop()

        # A new plan conversation opens with its message box at the bottom.
        self.tap("#computer-back")
        self.tap(f"#computer-{computer}")
        self.wait(JOB_LIMIT, lambda d: self.shown(f"#session-{SEEDED}"),
                  "conversations")
        self.tap("#new-session summary")
        self.assertEqual(self.find("#new-agent").get_attribute("value"),
                         "plan")
        self.tap("#create-session")
        self.wait(JOB_LIMIT, lambda d: self.screen() == "conversation" and
                  self.shown("#composer"), "the new conversation did not open")
        self.assertIn("plan", self.find("#conversation-mode").text)
        # A success goes away by itself.
        self.wait(10, lambda d: self.message() == "",
                  "the success message stayed")
        box = self.find("#composer")
        self.assertEqual(box.value_of_css_property("position"), "fixed")
        self.assertEqual(driver.execute_script(
            "return Math.round(arguments[0].getBoundingClientRect().bottom)",
            box), driver.execute_script("return window.innerHeight"))

        # What the message box lets through: refused texts never become a
        # job at the central; the limit counts characters as the connector
        # does (code points), not bytes or UTF-16 units.
        prompt = "Explique a estrutura do projeto."
        cases = [
            # name, text, sent, the page's words, counter
            ("vazia", "", False, "Escreva a mensagem antes de enviar.",
             "0 / 16.000"),
            ("só espaços", "   \n\t  ", False,
             "A mensagem só tem espaços. Escreva algo antes de enviar.",
             "7 / 16.000"),
            ("16.001 caracteres de 2 bytes", "ç" * 16001, False,
             "A mensagem tem 16.001 caracteres; o limite é 16.000. "
             "Encurte em 1.", "16.001 / 16.000"),
            ("16.001 caracteres de 4 bytes", "\U0001F600" * 16001, False,
             "A mensagem tem 16.001 caracteres; o limite é 16.000. "
             "Encurte em 1.", "16.001 / 16.000"),
            ("16.000 caracteres de 2 bytes", "ç" * 16000, True, "",
             "16.000 / 16.000"),
            ("uma frase", prompt, True, "", "32 / 16.000"),
        ]
        input_rows = []
        for name, text, sent, words, counter in cases:
            before = self.jobs_at_central("prompt")
            rows_before = len(driver.find_elements(
                By.CSS_SELECTOR, "#transcript li[data-type=user]"))
            self.set_text("#prompt-text", text)
            shown_counter = self.find("#prompt-count").text
            self.find("#prompt-send").click()
            if sent:
                self.wait(JOB_LIMIT, lambda d: len(d.find_elements(
                    By.CSS_SELECTOR, "#transcript li[data-type=user]")) ==
                    rows_before + 1 and self.find(
                        "#prompt-text").get_attribute("value") == "",
                    f"{name}: the message never showed")
                said = ""
            else:
                self.wait(10, lambda d: self.shown("#prompt-error"),
                          f"{name}: no reason shown")
                said = self.find("#prompt-error").text
                # The text stays for the person to fix.
                self.assertEqual(self.find("#prompt-text").get_attribute(
                    "value"), text)
            after = self.jobs_at_central("prompt")
            input_rows.append([name, shown_counter, said or "—",
                               after - before])
            self.assertEqual(shown_counter, counter, name)
            self.assertEqual(said, words, name)
            self.assertEqual(after - before, 1 if sent else 0, name)
        table("Caixa de mensagem: o que vai ao computador",
              ["entrada", "contador", "a página diz", "jobs na central"],
              input_rows)

        # The reply came; the tool-only step before it left no blank row;
        # the 16,000-character message is folded until "mostrar mais".
        reply = "Stand-in reply to: " + prompt
        self.wait(JOB_LIMIT, lambda d: reply in self.find(
            "#transcript li:last-child").text, "the reply never showed")
        texts = [r.text for r in driver.find_elements(
            By.CSS_SELECTOR, "#transcript li .text")]
        self.assertTrue(all(t.strip() for t in texts), texts)
        # Nothing runs: nothing to interrupt.
        self.assertFalse(self.shown("#interrupt"))
        long_row = driver.find_elements(
            By.CSS_SELECTOR, "#transcript li[data-type=user]")[0]
        folded = long_row.size["height"]
        long_row.find_element(By.CSS_SELECTOR, "button.more").click()
        unfolded = long_row.size["height"]
        table("Mensagem de 16.000 caracteres na conversa",
              ["dobrada", "com \"mostrar mais\""],
              [[f"{folded} px", f"{unfolded} px"]])
        self.assertLess(folded, 400)
        self.assertGreater(unfolded, 3 * folded)
        # Folded again (the box at the bottom covers the button now).
        self.driver.execute_script("arguments[0].click()",
                                   long_row.find_element(By.CSS_SELECTOR,
                                                         "button.more"))
        self.assertEqual(long_row.size["height"], folded)
        self.snap("conversa", bottom=True)

        # The agent's tasks, on their own screen, loaded on arrival: one
        # started from the form runs to done with OpenCode's reply;
        # another, queued behind it, is cancelled.
        self.tap("#conversation-back")
        self.wait(10, lambda d: self.screen() == "computer", "computer")
        self.wait(ONLINE_LIMIT, lambda d: self.shown("#open-tasks"),
                  "the agent's tasks were not offered")
        row, ok = self.arrive("computador -> tarefas", "#open-tasks", "tasks",
                              "#tasks-empty", None)
        table("Tarefas na chegada", ["passo", "tela", "conteúdo em",
                                     "estado vazio antes",
                                     "\"Carregando…\" até o conteúdo"], [row])
        self.assertTrue(ok, row)
        instruction = "Resuma o projeto em uma linha."
        self.find("#task-text").send_keys(instruction)
        self.find("#task-start").click()
        self.wait(JOB_LIMIT, lambda d: len(d.find_elements(
            By.CSS_SELECTOR, "#tasks li")) == 1, "the task was not listed")
        first_id = driver.execute_script(
            "return document.querySelector('#tasks li').dataset.taskId")
        self.assertRegex(first_id, r"^[0-9a-f]{32}$")
        self.assertIn(instruction, self.text("#tasks li"))
        # The second one is scheduled two hours ahead: it shows its time,
        # and the form forgets it for the next task.
        self.find("#task-text").send_keys("Outra, a cancelar.")
        driver.execute_script("""
            const d = new Date(Date.now() + 2 * 3600 * 1000);
            const p = (n) => String(n).padStart(2, '0');
            document.querySelector('#task-after').value =
                `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}` +
                `T${p(d.getHours())}:${p(d.getMinutes())}`;""")
        self.find("#task-start").click()
        self.wait(JOB_LIMIT, lambda d: len(d.find_elements(
            By.CSS_SELECTOR, "#tasks li")) == 2,
            "the second task was not listed")
        second_id = driver.execute_script(
            "return document.querySelector('#tasks li.selected')"
            ".dataset.taskId")
        self.assertNotEqual(second_id, first_id)
        self.assertEqual(self.find("#task-after").get_attribute("value"), "")
        self.wait(JOB_LIMIT, lambda d: self.shown("#task-when"),
                  "the scheduled task did not say when it starts")
        scheduled = self.text(f"#task-{second_id}-state")
        table("Tarefa agendada", ["na lista", "aberta", "\"Começar em\" depois"],
              [[scheduled, self.text("#task-when"), "vazio"]])
        self.assertRegex(scheduled, r"^na fila · começa \d\d/\d\d")
        self.wait(JOB_LIMIT, EC.visibility_of_element_located(
            (By.ID, "task-cancel")), "the open task had no cancel button")
        self.find("#task-cancel").click()
        self.wait(JOB_LIMIT, EC.text_to_be_present_in_element(
            (By.ID, f"task-{second_id}-state"), "cancelada"),
            "the second task was not cancelled")
        # The list follows the running task by itself until it is done.
        self.wait(TASK_LIMIT, EC.text_to_be_present_in_element(
            (By.ID, f"task-{first_id}-state"), "concluída"),
            "the first task never showed done")
        self.tap(f"#task-{first_id}")
        self.wait(JOB_LIMIT, EC.text_to_be_present_in_element(
            (By.ID, "task-output"), "Stand-in reply to: " + instruction),
            "the task's output has no reply from OpenCode")
        self.assertEqual(self.find("#task-state").text, "concluída")
        self.snap("tarefas")

        # The computer's screen, for the picture.
        self.tap("#tasks-back")
        self.wait(JOB_LIMIT, lambda d: self.screen() == "computer" and
                  self.shown(f"#session-{SEEDED}"), "computer")
        self.snap("computador")

        # Revoking, confirmed in the page's dialog, ends the connector; the
        # page goes back to the (now empty) list.
        self.find("#revoke").click()
        self.wait(10, EC.alert_is_present(), "no confirmation was asked")
        driver.switch_to.alert.accept()
        self.wait(20, lambda d: 'Acesso de "PC da Ana" revogado.' in
                  self.message(), "the page did not revoke")
        self.assertEqual(connector.wait(EXIT_LIMIT), 1)
        self.err.join(5)
        self.assertEqual(self.err.text(), demo.REVOKED_LINE)
        self.wait(20, lambda d: self.screen() == "computers" and
                  not self.shown(f"#computer-{computer}"),
                  "the revoked computer stayed in the list")

    def test_paused_connector_never_runs_a_prompt_twice(self):
        central = self.start_central()
        self.start_standin()
        driver = self.start_browser(central["page"])
        app = demo.App(central["page"])
        connector, code = self.start_connector(central, 0)
        self.pair_through_page(code)
        self.wait(ONLINE_LIMIT, lambda d: self.shown(f"#session-{SEEDED}"),
                  "the conversations never came")
        self.tap("#new-session summary")
        self.tap("#create-session")
        self.wait(JOB_LIMIT, lambda d: self.screen() == "conversation" and
                  self.shown("#composer") and not self.shown(
                      "#transcript-loading"), "the conversation did not open")
        sid = driver.execute_script("return history.state.sessionId")
        self.assertTrue(sid.startswith("ses_"), sid)

        prompt = "Conte quantos arquivos o projeto tem."
        rows = []
        began = time.monotonic()
        connector.send_signal(signal.SIGSTOP)
        rows.append(["0,0 s", "conector pausado (SIGSTOP)", ""])
        self.set_text("#prompt-text", prompt)
        self.find("#prompt-send").click()
        self.wait(WITHDRAW_LIMIT, lambda d: "não será executado" in
                  self.message(), "the page never gave up on the job")
        rows.append([f"{time.monotonic() - began:.1f} s", "a página diz",
                     self.message()])
        with sqlite3.connect(f"file:{self.db}?mode=ro", uri=True) as db:
            job_id, = db.execute(
                "SELECT id FROM jobs WHERE work = 'prompt'").fetchone()
        status, job = app.call("GET", f"/api/jobs/{job_id}")
        rows.append([f"{time.monotonic() - began:.1f} s",
                     "o job na central", job["state"]])
        self.assertEqual(job["state"], "withdrawn")
        # The text stays in the box, for sending again.
        self.assertEqual(self.find("#prompt-text").get_attribute("value"),
                         prompt)

        # Back: the connector asks for jobs again and gets nothing.
        asked = self.log.text().count(f"POST {CONNECTORS}/jobs ")
        connector.send_signal(signal.SIGCONT)
        self.assertIsNotNone(self.log.wait_for(
            lambda t: True if t.count(f"POST {CONNECTORS}/jobs ") >= asked + 2
            else None, JOB_LIMIT), "the connector never asked for jobs again")
        rows.append([f"{time.monotonic() - began:.1f} s",
                     "conector retomado (SIGCONT) e pediu jobs duas vezes",
                     ""])
        status, messages = app.job(self.computer_id(app),
                                   {"work": "messages", "sid": sid})
        said = [m.get("text") for m in messages if m.get("type") == "user"]
        rows.append([f"{time.monotonic() - began:.1f} s",
                     "mensagens do usuário na conversa", len(said)])
        self.assertNotIn(prompt, said)

        # Sent again, it runs once.
        self.find("#prompt-send").click()
        reply = "Stand-in reply to: " + prompt
        self.wait(JOB_LIMIT, lambda d: reply in self.find(
            "#transcript li:last-child").text, "the reply never showed")
        status, messages = app.job(self.computer_id(app),
                                   {"work": "messages", "sid": sid})
        said = [m.get("text") for m in messages if m.get("type") == "user"]
        rows.append([f"{time.monotonic() - began:.1f} s",
                     "enviado de novo: vezes que o pedido está na conversa",
                     said.count(prompt)])
        table("Conector pausado durante o envio", ["quando", "o quê",
                                                   "visto"], rows)
        self.assertEqual(said.count(prompt), 1)
        self.assertEqual(status, 200)

    def computer_id(self, app):
        status, answer = app.call("GET", "/api/computers")
        self.assertEqual(status, 200)
        return answer["computers"][0]["id"]


def main():
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    if not HAVE_SELENIUM:
        missing.append("python3-selenium")
    if missing:
        print("skipped: missing " + ", ".join(missing))
        return 77
    if not BUILD:
        print("NUVRA_BUILD_DIR is not set")
        return 2
    result = unittest.main(exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
