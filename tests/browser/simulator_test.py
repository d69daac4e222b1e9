#!/usr/bin/env python3
"""The phone simulator page in a real browser, with a real connector.

Headless Chromium (Debian's chromium and chromium-driver, driven by
python3-selenium) opens the page of a nuvra-devcentral on free loopback
ports. The connector's test flavour, pointed at that central, runs in a
fresh HOME with the OpenCode stand-in on its PATH. Through the page the test
pairs the computer with the code the connector prints, sees it online, lists
the project's conversations, creates a plan conversation, sends a prompt and
reads the reply in the transcript, saves a screenshot (simulator.png in the
build folder), revokes the computer and sees the connector end with "acesso
revogado; execute novamente para parear".

Run by ctest as Browser.SimulatorPage, with NUVRA_BUILD_DIR naming the build
folder. Exits 77 (skipped) when Chromium, its driver or selenium is missing.
"""

import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import unittest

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
# Generous for a loaded machine running the rest of the suite beside: a
# job waits for the connector's next poll (a few seconds) and the page
# gives up on one after 60 s.
START_LIMIT = 60
JOB_LIMIT = 75
ONLINE_LIMIT = 60
EXIT_LIMIT = 30
# A task waits for its turn, then for the stand-in's delay (20 s here).
TASK_LIMIT = 90


def read_first_line(proc, seconds, what):
    """The first line a child prints on its standard output, bounded."""
    stream = demo.Stream(proc.stdout, "", None)
    line = stream.wait_for(
        lambda t: t.split("\n", 1)[0] if "\n" in t else None, seconds)
    if line is None:
        raise AssertionError(f"{what} did not start: {stream.text()!r}")
    return line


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
        self.out = self.err = None

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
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
        p = self.spawn([os.path.join(BUILD, "nuvra-devcentral"),
                        "--data", os.path.join(self.tmp, "central"),
                        "--https-port", "0", "--app-port", "0", "--quiet"])
        return json.loads(read_first_line(p, START_LIMIT, "nuvra-devcentral"))

    def start_standin(self):
        state = os.path.join(self.tmp, "opencode-state.json")
        with open(state, "w") as f:
            json.dump({"sessions": [{
                "id": SEEDED, "title": "Feita no PC", "agent": "build",
                "location": {"directory": self.project},
                "messages": [{"id": "msg_1", "type": "user",
                              "text": "oi"}]}]}, f)
        p = self.spawn([os.path.join(BUILD, "opencode-standin"), "serve",
                        "--hostname", "127.0.0.1", "--port", "0",
                        "--state", state], env=self.base_env())
        read_first_line(p, START_LIMIT, "opencode-standin")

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
                     f"--user-data-dir={profile}", "--window-size=600,1000"):
            options.add_argument(flag)
        service = Service(CHROMEDRIVER,
                          log_path=os.path.join(self.tmp, "chromedriver.log"))
        driver = webdriver.Chrome(service=service, options=options)
        self.addCleanup(driver.quit)
        driver.set_page_load_timeout(START_LIMIT)
        driver.get(app)
        return driver

    def wait(self, driver, seconds, condition, what):
        try:
            return WebDriverWait(driver, seconds, poll_frequency=0.2).until(
                condition)
        except TimeoutException:
            message = driver.find_element(By.ID, "message").text
            said = [s.text() for s in (self.out, self.err) if s]
            self.fail(f"{what} (no more than {seconds} s); the page says: "
                      f"{message!r}; the connector: {said!r}")

    def test_pair_work_and_revoke_through_the_page(self):
        central = self.start_central()
        self.start_standin()
        # The printed address: the app token rides in its fragment.
        self.assertIn("#t=", central["page"])
        driver = self.start_browser(central["page"])

        env = self.base_env()
        env.update({"NUVRA_TEST_CENTRAL_ORIGIN": central["central"],
                    "NUVRA_TEST_CENTRAL_CA": central["ca"],
                    # The agent's tasks run long enough to be seen queued
                    # and running, and to be cancelled.
                    "STANDIN_RUN_DELAY_MS": "20000"})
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

        # Pairing: the code the connector shows, typed into the page.
        driver.find_element(By.ID, "pair-code").send_keys(code.lower())
        driver.find_element(By.ID, "pair-name").send_keys("PC da Ana")
        driver.find_element(By.ID, "pair-submit").click()
        self.wait(driver, 20, EC.text_to_be_present_in_element(
            (By.ID, "pair-message"), 'Computador "PC da Ana" pareado.'),
            "the page confirmed no pairing")
        # The page lists the computers once it has confirmed the code.
        item = self.wait(driver, 20, EC.presence_of_element_located(
            (By.CSS_SELECTOR, "#computers li")), "no computer was listed")
        computer = item.get_attribute("data-computer-id")
        self.assertRegex(computer, r"^[0-9a-f]{32}$")

        # Online: the list and the panel follow the heartbeats.
        self.wait(driver, ONLINE_LIMIT, EC.text_to_be_present_in_element(
            (By.ID, f"computer-{computer}-status"), "online"),
            "the computer never showed online")
        self.wait(driver, ONLINE_LIMIT, EC.text_to_be_present_in_element(
            (By.ID, "flag-opencode"), "OpenCode: sim"),
            "the computer never reported OpenCode")
        self.assertEqual(driver.find_element(By.ID, "computer-name").text,
                         "PC da Ana")
        self.assertEqual(driver.find_element(By.ID, "computer-status").text,
                         "online")

        # The conversations of the shared project: the one made in
        # OpenCode itself is read-only.
        driver.find_element(By.ID, "sessions-refresh").click()
        seeded = self.wait(driver, JOB_LIMIT, EC.presence_of_element_located(
            (By.ID, f"session-{SEEDED}")), "the conversations never came")
        self.assertEqual(seeded.get_attribute("data-writable"), "false")
        self.assertIn("Feita no PC", seeded.text)

        # A new plan conversation, then a prompt and its reply.
        self.assertEqual(driver.find_element(By.ID, "new-agent")
                         .get_attribute("value"), "plan")
        driver.find_element(By.ID, "create-session").click()
        self.wait(driver, JOB_LIMIT, EC.text_to_be_present_in_element(
            (By.ID, "message"), "Conversa criada."),
            "the conversation was not created")
        self.wait(driver, JOB_LIMIT, EC.visibility_of_element_located(
            (By.ID, "conversation")), "the conversation did not open")
        created = driver.find_element(By.CSS_SELECTOR, "#sessions li.selected")
        self.assertEqual(created.get_attribute("data-writable"), "true")
        self.assertNotEqual(created.get_attribute("data-session-id"), SEEDED)
        self.assertIn("plan", driver.find_element(
            By.ID, "conversation-mode").text)

        prompt = "Explique a estrutura do projeto."
        driver.find_element(By.ID, "prompt-text").send_keys(prompt)
        driver.find_element(By.ID, "prompt-send").click()
        reply = "Stand-in reply to: " + prompt
        # The reply is the newest row: the step before it has no text.
        self.wait(driver, JOB_LIMIT, EC.text_to_be_present_in_element(
            (By.CSS_SELECTOR, "#transcript li:last-child"),
            reply), "the reply never showed in the transcript")
        # OpenCode answers a prompt with one assistant message per step:
        # the step that only read a file has no text, the last one the
        # reply.
        rows = driver.find_elements(By.CSS_SELECTOR, "#transcript li")
        self.assertEqual([r.get_attribute("data-type") for r in rows],
                         ["user", "assistant", "assistant"])
        self.assertIn(prompt, rows[0].text)
        self.assertIn("plan", rows[1].text)
        self.assertIn(reply, rows[2].text)

        # The agent's tasks: one started from the form runs to done with
        # OpenCode's reply; another, queued behind it, is cancelled.
        self.wait(driver, ONLINE_LIMIT, EC.visibility_of_element_located(
            (By.ID, "agent-panel")), "the agent's tasks never showed")
        instruction = "Resuma o projeto em uma linha."
        driver.find_element(By.ID, "task-text").send_keys(instruction)
        driver.find_element(By.ID, "task-start").click()
        self.wait(driver, JOB_LIMIT, lambda d: len(d.find_elements(
            By.CSS_SELECTOR, "#tasks li")) == 1, "the task was not listed")
        first = driver.find_element(By.CSS_SELECTOR, "#tasks li")
        first_id = first.get_attribute("data-task-id")
        self.assertRegex(first_id, r"^[0-9a-f]{32}$")
        self.assertIn(instruction, first.text)
        driver.find_element(By.ID, "task-text").send_keys("Outra, a cancelar.")
        driver.find_element(By.ID, "task-start").click()
        self.wait(driver, JOB_LIMIT, lambda d: len(d.find_elements(
            By.CSS_SELECTOR, "#tasks li")) == 2,
            "the second task was not listed")
        second_id = driver.find_element(
            By.CSS_SELECTOR, "#tasks li.selected").get_attribute(
                "data-task-id")
        self.assertNotEqual(second_id, first_id)
        self.wait(driver, JOB_LIMIT, EC.visibility_of_element_located(
            (By.ID, "task-cancel")), "the open task had no cancel button")
        driver.find_element(By.ID, "task-cancel").click()
        self.wait(driver, JOB_LIMIT, EC.text_to_be_present_in_element(
            (By.ID, f"task-{second_id}-state"), "cancelada"),
            "the second task was not cancelled")
        # The list follows the running task by itself until it is done.
        self.wait(driver, TASK_LIMIT, EC.text_to_be_present_in_element(
            (By.ID, f"task-{first_id}-state"), "concluída"),
            "the first task never showed done")
        driver.find_element(By.ID, f"task-{first_id}").click()
        self.wait(driver, JOB_LIMIT, EC.text_to_be_present_in_element(
            (By.ID, "task-output"), "Stand-in reply to: " + instruction),
            "the task's output has no reply from OpenCode")
        self.assertEqual(driver.find_element(By.ID, "task-state").text,
                         "concluída")

        # The picture of a paired computer online with a transcript: the
        # window as tall as the page.
        height = driver.execute_script(
            "return document.documentElement.scrollHeight")
        driver.set_window_size(600, min(int(height) + 120, 4000))
        driver.execute_script("window.scrollTo(0, 0)")
        shot = os.path.join(BUILD, "simulator.png")
        self.assertTrue(driver.save_screenshot(shot), shot)

        # Revoking, confirmed in the page's dialog, ends the connector.
        driver.find_element(By.ID, "revoke").click()
        self.wait(driver, 10, EC.alert_is_present(),
                  "no confirmation was asked")
        driver.switch_to.alert.accept()
        self.wait(driver, 20, EC.text_to_be_present_in_element(
            (By.ID, "message"), 'Acesso de "PC da Ana" revogado.'),
            "the page did not revoke")
        self.assertEqual(connector.wait(EXIT_LIMIT), 1)
        self.err.join(5)
        self.assertEqual(self.err.text(), demo.REVOKED_LINE)
        self.wait(driver, 20, EC.text_to_be_present_in_element(
            (By.ID, "computers-empty"), "Nenhum computador pareado."),
            "the revoked computer stayed in the list")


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
