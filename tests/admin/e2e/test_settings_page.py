"""The settings page in headless Chromium against a real pelmora-admin:
login and logout with the token kept in the tab, system information shown
as text and read again after every operation that may change it, uploads through the file chooser with the progress held open by the
restart, the download, configuration refusals beside the kept editor text,
the secret change, restarts, a session that ends under the page, the same
page when no secret is set, the confirmation every restarting action asks
for, and a layout that fits a phone and a desktop window."""
import base64
import json
import os
import struct
import subprocess
import sys
import urllib.request
import zipfile

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from conftest import ROOT, SECRET, recording_chromium
from e2e import wait_for

ZIP_WRITER = os.path.join(ROOT, "tests", "admin", "storage", "zip_writer.py")
UUID_CHARS = set("0123456789abcdef-")


def js(browser, script, *args):
    return browser.execute_script("return " + script, *args)


def el(browser, id_):
    return browser.find_element(By.ID, id_)


def view(browser):
    return js(browser, "document.body.dataset.view")


def act(browser, outcome_id, action):
    """Runs `action` and waits for the outcome line to settle; (kind, text)."""
    line = el(browser, outcome_id)
    browser.execute_script("arguments[0].dataset.kind = ''", line)
    action()
    wait_for(lambda: line.get_attribute("data-kind") in ("ok", "error", "warn"), outcome_id)
    return line.get_attribute("data-kind"), line.get_attribute("textContent")


def dialog_action(browser):
    """The action the open confirmation asks about, or None while none is open."""
    return js(browser, "(d => d.open ? d.dataset.action : null)(document.getElementById('confirm'))")


def press(browser, button_id, confirm=None):
    """Clicks a button; with `confirm`, the confirmation of that action must open, and is confirmed."""
    el(browser, button_id).click()
    if confirm:
        wait_for(lambda: dialog_action(browser) == confirm, f"the {confirm} confirmation")
        el(browser, "confirm-ok").click()
        assert dialog_action(browser) is None


def sent(browser):
    return js(browser, "window.sentRequests.slice()")


def status_lines(browser, section_id):
    """The status texts a section shows now: one line per action, never a stage beside an outcome."""
    return js(browser, "[...document.getElementById(arguments[0]).querySelectorAll('[role=status]')]"
                       ".filter(e => e.checkVisibility() && e.textContent.trim()).map(e => e.textContent)",
              section_id)


def settled(browser, *outcome_ids):
    for i in outcome_ids:
        wait_for(lambda: el(browser, i).get_attribute("data-kind") in ("ok", "error"), i)


def open_page(browser, admin):
    browser.get(admin.url)
    browser.execute_script("sessionStorage.clear()")
    browser.get(admin.url)
    wait_for(lambda: view(browser) in ("login", "panels"), "the page to choose its view")


def log_in(browser, admin):
    open_page(browser, admin)
    wait_for(lambda: view(browser) == "login", "the login")
    submit_login(browser, SECRET)
    wait_for(lambda: view(browser) == "panels", "the panels")
    settled(browser, "system-outcome", "config-outcome")


def submit_login(browser, secret):
    el(browser, "login-secret").send_keys(secret)
    return act(browser, "login-outcome", lambda: browser.find_element(By.CSS_SELECTOR, "#login-form button").click())


def page_token(browser):
    return js(browser, "sessionStorage.getItem('pelmora-admin-token')")


def facts(browser):
    names = [e.text for e in browser.find_elements(By.CSS_SELECTOR, "#system-facts dt")]
    values = [e.text for e in browser.find_elements(By.CSS_SELECTOR, "#system-facts dd")]
    return dict(zip(names, values))


def no_violations(browser):
    assert js(browser, "window.policyViolations") == []


def project_files(directory):
    out = {}
    for base, _, names in os.walk(directory):
        for n in names:
            p = os.path.join(base, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, directory)] = f.read()
    return out


def make_zip(path, files):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)
    return path


def make_aes_zip(path, files, password):
    entries = []
    for i, (name, data) in enumerate(files.items()):
        data_file = f"{path}.{i}"
        with open(data_file, "wb") as f:
            f.write(data)
        entries.append({"name": name, "data_file": data_file, "method": 8, "aes": {"strength": 3, "version": 2}})
    manifest = path + ".json"
    with open(manifest, "w") as f:
        json.dump({"password": password, "entries": entries}, f)
    subprocess.run([sys.executable, ZIP_WRITER, manifest, path], check=True)
    return path


def hold_restart(admin):
    open(admin.path("hold"), "w").close()


def wait_held(admin):
    wait_for(lambda: os.path.exists(admin.path("held")), "the restart command to run")


def release_restart(admin):
    open(admin.path("release"), "w").close()


def test_login_logout_and_the_token_stays_in_the_tab(admin, browser):
    with urllib.request.urlopen(admin.url, timeout=60) as r:
        policy = r.headers["Content-Security-Policy"]
        assert "script-src 'self'" in policy and "style-src 'self'" in policy
        assert r.headers["X-Content-Type-Options"] == "nosniff"

    open_page(browser, admin)
    wait_for(lambda: view(browser) == "login", "the login")
    assert el(browser, "access").text == "An admin secret protects this service."
    assert not el(browser, "panels").is_displayed() and not el(browser, "logout").is_displayed()
    assert el(browser, "login-secret").get_attribute("type") == "password"

    assert submit_login(browser, "not it") == ("error", "That is not the admin secret.")
    assert el(browser, "login-secret").get_attribute("value") == ""
    assert view(browser) == "login" and page_token(browser) is None

    assert submit_login(browser, SECRET) == ("ok", "Logged in.")
    wait_for(lambda: view(browser) == "panels", "the panels")
    assert el(browser, "access").text == "Logged in for 60 minutes; the session is kept for this browser tab only."
    assert el(browser, "login-secret").get_attribute("value") == ""
    token = page_token(browser)
    assert len(token) == 36 and set(token) <= UUID_CHARS
    # Only in this tab's storage: no cookie, nothing in the address or local storage.
    assert js(browser, "document.cookie") == ""
    assert js(browser, "localStorage.length") == 0
    assert token not in browser.current_url
    assert admin.api("GET", "info", token)[0] == 200

    el(browser, "logout").click()
    wait_for(lambda: view(browser) == "login" and el(browser, "login-outcome").text.startswith("Logged out"), "logout")
    assert page_token(browser) is None
    status, body, _ = admin.api("GET", "info", token)
    assert (status, body["error"]) == (401, "unauthorized")
    no_violations(browser)


def test_system_information_is_shown_as_text(admin, browser):
    log_in(browser, admin)
    f = facts(browser)
    assert f["Version"] == "0.2.2"
    assert f["Project directory"] == admin.path("project")
    assert f["Gateway configuration file"] == admin.gateway_config
    assert f["Gateway log level"] == "info" and f["Connectors"] == "0"
    assert f["Gateway static directory"] == "<img src=x id=injected>"
    assert js(browser, "document.getElementById('injected')") is None
    assert f["Restart command"] == admin.path("restart.sh")
    assert f["Admin secret"] == "set"
    assert f["Admin address"] == "127.0.0.1:0"  # as configured: the fixture binds port 0
    no_violations(browser)


def test_upload_through_the_file_chooser_and_download(admin, browser, downloads, tmp_path):
    log_in(browser, admin)
    plain = {"handsets.json": b'{"handsets": ["hall"]}\n', "images/logo.png": bytes(range(256)) * 40}
    secret_files = {"handsets.json": b'{"handsets": ["cellar"]}\n', "pages/p1.json": b"{}"}

    # A plain archive: the restart holds, and the page shows it installing.
    restarts = admin.restarts()
    hold_restart(admin)
    el(browser, "upload-file").send_keys(make_zip(str(tmp_path / "hall.mivo"), plain))
    press(browser, "upload-button", "upload")
    wait_held(admin)
    wait_for(lambda: el(browser, "upload-progress").get_attribute("data-stage") == "installing", "installing")
    assert el(browser, "upload-progress").is_displayed()
    assert js(browser, "document.getElementById('upload-bar').matches(':indeterminate')")  # while the restart runs
    # The stage is the section's one line; no outcome line beside it.
    assert status_lines(browser, "project") == ["Installing the project and restarting the gateway…"]
    assert el(browser, "project-outcome").get_attribute("data-kind") == "busy"
    assert not el(browser, "upload-button").is_enabled()
    release_restart(admin)
    settled(browser, "project-outcome")
    assert el(browser, "project-outcome").text == "hall.mivo is installed as the project, and the gateway was restarted."
    assert not el(browser, "upload-progress").is_displayed()
    assert project_files(admin.path("project")) == plain
    assert admin.restarts() == restarts + 1

    # An encrypted archive: the wrong password is refused and nothing changes; the right one installs it.
    encrypted = make_aes_zip(str(tmp_path / "cellar.zip"), secret_files, "s3same")
    for password, kind, text in [
        ("wrong", "error", "The upload was refused: invalid password for archive."),
        ("s3same", "ok", "cellar.zip is installed as the project, and the gateway was restarted."),
    ]:
        el(browser, "upload-file").send_keys(encrypted)
        el(browser, "upload-password").send_keys(password)
        assert act(browser, "project-outcome", lambda: press(browser, "upload-button", "upload")) == (kind, text)
        assert el(browser, "upload-password").get_attribute("value") == ""
    assert project_files(admin.path("project")) == secret_files

    # The download is the installed project.
    saved = os.path.join(downloads, "project.mivo")
    if os.path.exists(saved):
        os.remove(saved)
    kind, text = act(browser, "project-outcome", lambda: el(browser, "download-button").click())
    assert kind == "ok" and text.startswith("Downloaded the current project as project.mivo (")
    wait_for(lambda: os.path.exists(saved) and not any(n.endswith(".crdownload") for n in os.listdir(downloads)),
             "the downloaded file")
    with zipfile.ZipFile(saved) as z:
        assert {n: z.read(n) for n in z.namelist() if not n.endswith("/")} == secret_files
    no_violations(browser)


def test_configuration_refusals_keep_the_editor_text(admin, browser):
    # A number no JavaScript number holds exactly, and a string with JSON punctuation and escapes.
    first = {"logLevel": "info", "staticDir": 'a "quoted" {dir}, [x]: y\\',
             "connectors": [{"id": "big", "type": "tcp", "enabled": False,
                             "options": {"sessionTtlSec": 18446744073709551615}}]}
    admin.write_gateway_config(first)
    log_in(browser, admin)
    editor = el(browser, "config-text")
    loaded = editor.get_attribute("value")
    assert json.loads(loaded) == first and "18446744073709551615" in loaded
    assert loaded.splitlines()[:2] == ["{", '  "connectors": [']
    assert facts(browser)["Gateway log level"] == "info"
    with open(admin.gateway_config) as f:
        before = f.read()

    markup_type = "<img src=x id=injected2>"
    # Text that is not JSON is refused before anything asks or is sent.
    cases = [
        ('{"logLevel": "debug",', None, "This is not JSON, so nothing was sent: "),
        ('{"logLevel": "debug", "bogus": 1}', "config",
         "The configuration was refused: parse root config. Your text is still in the editor."),
        (json.dumps({"connectors": [{"id": "a", "type": markup_type, "enabled": True}]}), "config",
         f"The configuration was refused: unsupported connector type `{markup_type}` for connector `a`. "
         "Your text is still in the editor."),
    ]
    restarts = admin.restarts()
    for text, confirm, said in cases:
        editor.clear()
        editor.send_keys(text)
        requests = len(sent(browser))
        kind, line = act(browser, "config-outcome", lambda: press(browser, "config-save", confirm))
        assert kind == "error" and line.startswith(said), line
        assert dialog_action(browser) is None and len(sent(browser)) == requests + (1 if confirm else 0)
        assert editor.get_attribute("value") == text
        assert editor.get_attribute("aria-invalid") == "true"
        with open(admin.gateway_config) as f:
            assert f.read() == before
    assert js(browser, "document.getElementById('injected2')") is None
    assert admin.restarts() == restarts

    # The loaded text with one value changed: everything else reaches the file as it was.
    good_text = loaded.replace('"info"', '"debug"')
    good = dict(first, logLevel="debug")
    # A failing restart puts the previous file back; then the same text succeeds.
    open(admin.path("fail"), "w").close()
    try:
        editor.clear()
        editor.send_keys(good_text)
        kind, line = act(browser, "config-outcome", lambda: press(browser, "config-save", "config"))
        assert kind == "error" and "failed inside the admin service" in line and "previous file was put back" in line
        with open(admin.gateway_config) as f:
            assert f.read() == before
        assert facts(browser)["Gateway log level"] == "info"
    finally:
        os.remove(admin.path("fail"))
    assert act(browser, "config-outcome", lambda: press(browser, "config-save", "config")) == (
        "ok", "The configuration is replaced, and the gateway was restarted with it.")
    # The System card shows the new file with the outcome, without Refresh.
    assert facts(browser)["Gateway log level"] == "debug"
    assert editor.get_attribute("value") == good_text
    with open(admin.gateway_config) as f:
        assert json.load(f) == good
    assert admin.restarts() == restarts + 2

    # Unsaved edits survive the first press of Reload.
    editor.send_keys(" ")
    kind, line = act(browser, "config-outcome", lambda: el(browser, "config-reload").click())
    assert kind == "warn" and editor.get_attribute("value") == good_text + " "
    assert act(browser, "config-outcome", lambda: el(browser, "config-reload").click())[0] == "ok"
    assert json.loads(editor.get_attribute("value")) == good
    no_violations(browser)


def test_secret_change_applies_at_the_next_start(admin, browser):
    log_in(browser, admin)
    with open(admin.admin_config) as f:
        before = f.read()
    el(browser, "secret-new").send_keys("next secret")
    el(browser, "secret-again").send_keys("next secreT")
    kind, line = act(browser, "secret-outcome", lambda: el(browser, "secret-button").click())
    assert (kind, line) == ("error", "The two entries differ, so nothing was stored; type the new secret twice.")
    with open(admin.admin_config) as f:
        assert f.read() == before

    el(browser, "secret-new").send_keys("next secret")
    el(browser, "secret-again").send_keys("next secret")
    requests = len(sent(browser))
    kind, line = act(browser, "secret-outcome", lambda: el(browser, "secret-button").click())
    assert kind == "ok" and "applies when the admin service next starts" in line, line
    # How it comes to apply, on a device and in the demo.
    assert "systemctl restart pelmora-admin" in line and "at the next make demo" in line, line
    assert sent(browser)[requests:] == ["PUT api/admin/admin-config", "GET api/admin/info", "GET api/admin/admin-config"]
    assert el(browser, "secret-new").get_attribute("value") == "" == el(browser, "secret-again").get_attribute("value")
    with open(admin.admin_config) as f:
        stored = json.load(f)
    assert stored["admin_secret"].startswith("$2b$12$") and "next secret" not in json.dumps(stored)
    # The running service keeps the secret it started with.
    assert admin.api("POST", "auth/login", body={"password": SECRET})[0] == 200
    assert act(browser, "system-outcome", lambda: el(browser, "system-refresh").click())[0] == "ok"
    no_violations(browser)


def test_restart_outcomes_and_a_session_that_ends_under_the_page(admin, browser):
    log_in(browser, admin)
    restarts = admin.restarts()
    hold_restart(admin)
    press(browser, "restart-button", "restart")
    wait_held(admin)
    assert el(browser, "restart-progress").is_displayed() and not el(browser, "restart-button").is_enabled()
    assert status_lines(browser, "restart") == ["Restarting the gateway…"]
    release_restart(admin)
    settled(browser, "restart-outcome")
    assert el(browser, "restart-outcome").text == "The gateway was restarted: the restart command succeeded."
    assert not el(browser, "restart-progress").is_displayed()

    open(admin.path("fail"), "w").close()
    try:
        assert act(browser, "restart-outcome", lambda: press(browser, "restart-button", "restart")) == (
            "error", "The restart failed inside the admin service; its log says why.")
    finally:
        os.remove(admin.path("fail"))
    assert admin.restarts() == restarts + 2

    # The session ends elsewhere; the next answer (401) returns to the login and the editor keeps its text.
    editor = el(browser, "config-text")
    editor.send_keys("  ")
    typed = editor.get_attribute("value")
    assert admin.api("POST", "auth/logout", page_token(browser))[0] == 200
    el(browser, "system-refresh").click()
    wait_for(lambda: view(browser) == "login", "the login after a 401")
    assert el(browser, "login-outcome").text.startswith("Your session has ended")
    assert page_token(browser) is None
    submit_login(browser, SECRET)
    wait_for(lambda: view(browser) == "panels", "the panels")
    settled(browser, "system-outcome")
    assert el(browser, "config-text").get_attribute("value") == typed
    no_violations(browser)


def test_open_api_without_a_secret(open_admin, browser, tmp_path):
    open_page(browser, open_admin)
    wait_for(lambda: view(browser) == "panels", "the panels")
    assert el(browser, "access").text == \
        "No admin secret is set: the admin API is open to anyone who can reach this address."
    assert not el(browser, "login").is_displayed() and not el(browser, "logout").is_displayed()
    settled(browser, "system-outcome", "config-outcome")
    f = facts(browser)
    assert f["Admin secret"] == "not set"
    assert f["Restart command"].startswith("none configured")
    assert json.loads(el(browser, "config-text").get_attribute("value"))["logLevel"] == "info"

    before = project_files(open_admin.path("project"))
    el(browser, "upload-file").send_keys(make_zip(str(tmp_path / "p.zip"), {"handsets.json": b"{}"}))
    assert act(browser, "project-outcome", lambda: press(browser, "upload-button", "upload")) == (
        "error", "The upload was refused: project upload requires a configured restart command because runtime "
                 "does not hot-reload it.")
    assert project_files(open_admin.path("project")) == before
    assert page_token(browser) is None
    no_violations(browser)


def page_state(browser, section_id):
    """What a section shows and holds: its lines, disabled fields, busy mark, progress, chosen file, editor text."""
    return js(browser, """(s => ({
        lines: [...s.querySelectorAll('[role=status]')].map(e => [e.dataset.kind || '', e.textContent]),
        disabled: [...s.querySelectorAll('button, input')].filter(e => e.disabled).map(e => e.id),
        busy: s.dataset.busy || '',
        progress: [...s.querySelectorAll('.progress')].filter(e => !e.hidden).length,
        file: s.querySelector('input[type=file]')?.files[0]?.name ?? null,
        editor: s.querySelector('textarea')?.value ?? null,
      }))(document.getElementById(arguments[0]))""", section_id)


def click_beside_the_dialog(browser):
    actions = ActionBuilder(browser)
    actions.pointer_action.move_to_location(3, 3).click()
    actions.perform()


DISMISS = {
    "Cancel": lambda browser: el(browser, "confirm-cancel").click(),
    "Escape": lambda browser: ActionChains(browser).send_keys(Keys.ESCAPE).perform(),
    "a click beside it": click_beside_the_dialog,
}

# Each action that restarts the gateway: its button and section, how its first confirmation is dismissed,
# the one request it sends once confirmed, its line while the restart runs, and its outcome.
CONFIRMED = [
    ("upload", "upload-button", "project", "Cancel", "POST api/admin/project",
     "Installing the project and restarting the gateway…",
     "hall.mivo is installed as the project, and the gateway was restarted."),
    ("config", "config-save", "config", "Escape", "PUT api/admin/config",
     "Replacing the configuration and restarting the gateway…",
     "The configuration is replaced, and the gateway was restarted with it."),
    ("restart", "restart-button", "restart", "a click beside it", "POST api/admin/restart",
     "Restarting the gateway…", "The gateway was restarted: the restart command succeeded."),
]


def test_every_restarting_action_asks_first(admin, browser, tmp_path):
    base = {"logLevel": "info", "connectors": []}
    admin.write_gateway_config(base)
    log_in(browser, admin)
    archive = {"handsets.json": b'{"handsets": ["porch"]}\n'}
    edited = dict(base, logLevel="warn")

    def choose_archive():
        el(browser, "upload-file").send_keys(make_zip(str(tmp_path / "hall.mivo"), archive))

    def edit_config():
        el(browser, "config-text").clear()
        el(browser, "config-text").send_keys(json.dumps(edited))

    fill = {"upload": choose_archive, "config": edit_config, "restart": lambda: None}

    def gateway_config():
        with open(admin.gateway_config) as f:
            return f.read()

    def everything(section):
        return (page_state(browser, section), sent(browser), admin.restarts(),
                project_files(admin.path("project")), gateway_config())

    for action, button, section, dismiss, request, running, outcome in CONFIRMED:
        fill[action]()
        before = everything(section)
        el(browser, button).click()
        wait_for(lambda: dialog_action(browser) == action, f"the {action} confirmation")
        wait_for(lambda: "The gateway restarts, and every panel returns to its initial state."
                 in el(browser, "confirm").text, f"the {action} confirmation to say what follows")
        DISMISS[dismiss](browser)
        wait_for(lambda: dialog_action(browser) is None, f"{dismiss} to close the {action} confirmation")
        assert everything(section) == before, (action, dismiss)
        assert js(browser, "document.activeElement.id") == button

        # Confirmed: its one request, one line while the restart holds, then the outcome in its place.
        restarts = admin.restarts()
        hold_restart(admin)
        press(browser, button, action)
        wait_held(admin)
        wait_for(lambda: status_lines(browser, section) == [running], f"the {action} line while the restart runs")
        assert sent(browser)[len(before[1]):] == [request]
        assert el(browser, button).get_attribute("aria-busy") == "true" and not el(browser, button).is_enabled()
        release_restart(admin)
        wait_for(lambda: status_lines(browser, section) == [outcome], f"the {action} outcome")
        # The System card was read again before the outcome was said.
        assert sent(browser)[len(before[1]):] == [request, "GET api/admin/info", "GET api/admin/admin-config"]
        assert el(browser, button).is_enabled() and el(browser, button).get_attribute("aria-busy") is None
        assert admin.restarts() == restarts + 1
    assert project_files(admin.path("project")) == archive
    assert json.loads(gateway_config()) == edited
    assert facts(browser)["Gateway log level"] == "warn"
    no_violations(browser)


# Window sizes, and whether the page is shown as on a phone (touch, its viewport meta applied).
WINDOWS = {"phone": ((390, 844), True), "desktop": ((1280, 900), False)}

# Paths as long as an installation's may be: one with separators, one with a name too long for a line.
LONG_PATHS = {
    "Gateway static directory": "/srv/pelmora/installations/second-floor-east-wing/living-room-panels/static/current",
    "Gateway assets directory": "/srv/" + "pelmora-panel-assets-" * 4 + "v2",
}

# Visible elements that reach past the viewport's sides, and how wide the page is.
OVERFLOW = """
const outside = [];
for (const e of document.querySelectorAll('body *')) {
  if (!e.checkVisibility()) continue;
  const r = e.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) continue;
  if (r.left < -0.5 || r.right > innerWidth + 0.5)
    outside.push(`${e.tagName.toLowerCase()}#${e.id}.${e.className}: ${r.left}..${r.right}`);
}
const root = document.documentElement;
return {innerWidth, clientWidth: root.clientWidth, scrollWidth: root.scrollWidth, outside};
"""

# For each path fact: its lines (distinct tops of its text's line boxes), its line height, and the height
# of its block.
PATH_BOXES = """
const out = {};
for (const dd of document.querySelectorAll('#system-facts dd.path')) {
  const walker = document.createTreeWalker(dd, NodeFilter.SHOW_TEXT);
  const rects = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const range = document.createRange();
    range.selectNodeContents(n);
    rects.push(...[...range.getClientRects()].filter(r => r.width > 0));
  }
  const block = dd.firstElementChild;
  out[dd.previousElementSibling.textContent] = {
    lines: new Set(rects.map(r => Math.round(r.top))).size,
    line: parseFloat(getComputedStyle(block).lineHeight),
    box: block.getBoundingClientRect().height,
  };
}
return out;
"""


def fits(browser, size, where):
    got = browser.execute_script(OVERFLOW)
    # A phone zooms out of a page wider than itself, so its inner width would grow too.
    assert got["innerWidth"] == got["clientWidth"] == size[0], (where, got)
    assert got["scrollWidth"] <= got["innerWidth"] and got["outside"] == [], (where, got)


def screenshot(browser, path, full_page):
    """Saves a PNG of the viewport or of the whole page; its (width, height) as the file says."""
    if full_page:
        size = browser.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
        shot = browser.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}})
        data = base64.b64decode(shot["data"])
    else:
        data = browser.get_screenshot_as_png()
    with open(path, "wb") as f:
        f.write(data)
    assert os.path.getsize(path) > 0
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", head[16:24])


@pytest.fixture(params=list(WINDOWS))
def window(request, tmp_path_factory):
    (width, height), mobile = WINDOWS[request.param]
    driver = recording_chromium(tmp_path_factory, (max(width, 500), height))
    # Headless windows are at least 500 pixels wide; the page gets the exact size.
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})
    yield request.param, driver
    driver.quit()


def test_the_page_fits_a_phone_and_a_desktop(admin, window, tmp_path):
    name, browser = window
    size = WINDOWS[name][0]
    admin.write_gateway_config({"logLevel": "info", "staticDir": LONG_PATHS["Gateway static directory"],
                                "assetsDir": LONG_PATHS["Gateway assets directory"], "connectors": []})

    open_page(browser, admin)
    wait_for(lambda: view(browser) == "login", "the login")
    fits(browser, size, "login")
    assert screenshot(browser, str(tmp_path / f"login-{name}.png"), False) == size

    submit_login(browser, SECRET)
    wait_for(lambda: view(browser) == "panels", "the panels")
    settled(browser, "system-outcome", "config-outcome")
    fits(browser, size, "panels")
    f = facts(browser)
    assert {k: f[k] for k in LONG_PATHS} == LONG_PATHS
    # Every path whole, in a few lines of the card's width: never one character a line.
    boxes = js(browser, "(() => {" + PATH_BOXES + "})()")
    assert set(LONG_PATHS) | {"Project directory", "Restart command"} <= set(boxes)
    for fact_name, box in boxes.items():
        assert box["lines"] <= 4 and box["box"] <= 5 * box["line"], (fact_name, box)
    width, height = screenshot(browser, str(tmp_path / f"settings-{name}.png"), True)
    assert width == size[0] and height >= size[1]

    # The confirmation sits inside the window too; dismissed, nothing ran.
    restarts = admin.restarts()
    el(browser, "restart-button").click()
    wait_for(lambda: dialog_action(browser) == "restart", "the restart confirmation")
    fits(browser, size, "confirmation")
    box = js(browser, "document.getElementById('confirm').getBoundingClientRect().toJSON()")
    assert box["top"] >= 0 and box["bottom"] <= size[1], box
    assert screenshot(browser, str(tmp_path / f"confirm-{name}.png"), False) == size
    el(browser, "confirm-cancel").click()
    assert dialog_action(browser) is None

    # Busy: the progress bar beside its line still fits.
    hold_restart(admin)
    press(browser, "restart-button", "restart")
    wait_held(admin)
    fits(browser, size, "restart running")
    release_restart(admin)
    settled(browser, "restart-outcome")
    fits(browser, size, "restart outcome")
    assert admin.restarts() == restarts + 1
    no_violations(browser)
