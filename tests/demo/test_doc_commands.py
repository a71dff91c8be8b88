"""Every shell block of README.md and docs/*.md that talks to the demo runs
as written against `make demo`'s set-up, and every output block shown under
one is what that run printed, so the documents cannot drift from the code.

Which blocks run. A fenced block in `sh` that names one of the demo's
addresses (127.0.0.1 with port 8080, 5580, 9090 or 1884, or build/demo/) is
run with `bash -euo pipefail` in a scratch directory, in document order,
README.md first and then docs/*.md by name. README.md's blocks are run from
the repository's folder: theirs stands for it, and they may leave files
only below its build/. The comment on the line before a
fence steers it:
  <!-- not run: why -->             the block is shown but never run
  <!-- output -->                   (on a `text` block) what the run block
                                     before it prints; `...` alone on a line
                                     stands for any number of lines
  <!-- tap HANDSET VIEW after TEXT --> once the run has printed a line
                                     holding TEXT, the demo page (opened on
                                     HANDSET in a browser) taps VIEW once
  <!-- tap HANDSET VIEW repeatedly -->  the page taps VIEW every 0.3 s while
                                     the block runs (for a subscriber whose
                                     readiness shows in no output)
  <!-- again until shown -->        the block reads what another one changed
                                     in the background (an MQTT command): it
                                     runs again until it prints the output
                                     shown below it, for at most the wait
  <!-- admin steps -->              a label the admin test finds the block by
Several directives share one comment, separated by ";". A tap is a pointer
click, as a reader's: it fails when the page, showing the state the blocks
before it left, does not offer VIEW to tap.

Ports. The fixture's services bind port 0, so the documented ports stand in
for the ones of this run: before a block runs, a documented port right
after 127.0.0.1 (forms "127.0.0.1:9090", "/dev/tcp/127.0.0.1/5580",
`"127.0.0.1", 5580` and "-h 127.0.0.1 -p 1884") becomes this run's port, and
build/demo/ becomes the run's directory. A run block left with a documented
port in another form fails, rather than reach whoever listens there.

Output. Both texts are compared line by line after this: UUIDs (session
tokens, device ids) become <uuid>; in what the run printed, this run's ports
become the documented ones (pelmora-admin, told port 0, reports "port":0:
that is its documented port too), its directory <demo> and the repository's
folder <repo>; in the document, where examples place the repository in
/home/me/pelmora, /home/me/pelmora/build/demo becomes <demo> and
/home/me/pelmora <repo>.

Every `json` block must parse, so an example cannot rot into something a
reader's tools refuse. Each document starts from the demo's initial element states: a
reset_states line goes to the controller port before its first block."""
import io
import json
import os
import re
import socket
import subprocess
import threading
import time

from PIL import Image, ImageChops
from selenium.common.exceptions import ElementClickInterceptedException, ElementNotInteractableException
from selenium.webdriver.common.by import By

from conftest import ROOT
from e2e import WAIT, wait_for

DOCUMENTED = {"http": 8080, "tcp": 5580, "admin": 9090, "notice": 1884}
PORT_FORMS = r'(127\.0\.0\.1:|/dev/tcp/127\.0\.0\.1/|"127\.0\.0\.1", |-h 127\.0\.0\.1 -p )(\d+)\b'
DEMO_ADDRESS = re.compile(PORT_FORMS.replace(r"(\d+)", "(" + "|".join(map(str, DOCUMENTED.values())) + ")")
                          + r"|build/demo/")
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
FENCE = re.compile(r"^```(\w*)\s*$")
COMMENT = re.compile(r"^<!--(.*)-->\s*$")
EXAMPLE_REPO = "/home/me/pelmora"
TAP = re.compile(r'^tap (\S+) (\S+) (?:after (.+)|repeatedly)$')


def documents():
    docs = sorted(os.path.join("docs", n) for n in os.listdir(os.path.join(ROOT, "docs")) if n.endswith(".md"))
    return ["README.md"] + docs


class Block:
    def __init__(self, doc, line, lang, text, directives):
        self.doc, self.line, self.lang, self.text, self.directives = doc, line, lang, text, directives

    @property
    def where(self):
        return f"{self.doc}:{self.line}"

    def directive(self, prefix):
        return next((d for d in self.directives if d.startswith(prefix)), None)


def blocks_of(doc):
    with open(os.path.join(ROOT, doc)) as f:
        lines = f.read().split("\n")
    out, i = [], 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        start, lang = i, m.group(1)
        i += 1
        while i < len(lines) and not FENCE.match(lines[i]):
            i += 1
        assert i < len(lines), f"{doc}:{start + 1}: a fence that never closes"
        comment = COMMENT.match(lines[start - 1]) if start else None
        directives = [d.strip() for d in comment.group(1).split(";")] if comment else []
        out.append(Block(doc, start + 1, lang, "\n".join(lines[start + 1:i]) + "\n", directives))
        i += 1
    return out


def check_directives(block):
    for d in block.directives:
        if not (d in ("output", "admin steps", "again until shown") or d.startswith("not run:") or TAP.match(d)):
            raise AssertionError(f"{block.where}: unknown directive {d!r}")


def runs(block):
    return block.lang == "sh" and not block.directive("not run:") and bool(DEMO_ADDRESS.search(block.text))


class Substitution:
    def __init__(self, demo):
        self.demo = demo
        self.ports = {DOCUMENTED["http"]: demo.http_port, DOCUMENTED["tcp"]: demo.tcp_port,
                      DOCUMENTED["admin"]: demo.admin_port, DOCUMENTED["notice"]: demo.notice_port}

    def script(self, block):
        def port(m):
            documented = int(m.group(2))
            assert documented in self.ports, f"{block.where}: 127.0.0.1 with port {documented}, not the demo's"
            return m.group(1) + str(self.ports[documented])

        text = re.sub(PORT_FORMS, port, block.text).replace("build/demo/", self.demo.root + "/")
        left = [p for p in DOCUMENTED.values() if re.search(rf"\b{p}\b", text)]
        assert not left, f"{block.where}: documented port {left} in a form the test does not map"
        return text

    def printed(self, text):
        text = text.replace(self.demo.root, "<demo>").replace(ROOT, "<repo>")
        back = {run: documented for documented, run in self.ports.items()}
        text = re.sub(r"\b\d{4,5}\b", lambda m: str(back.get(int(m.group(0)), m.group(0))), text)
        text = text.replace('"port":0,', f'"port":{DOCUMENTED["admin"]},')
        return UUID.sub("<uuid>", text)


def documented_lines(text):
    text = text.replace(EXAMPLE_REPO + "/build/demo", "<demo>").replace(EXAMPLE_REPO, "<repo>")
    return UUID.sub("<uuid>", text).rstrip("\n").split("\n")


def matches(expected, actual):
    """Whether the lines match, a "..." line standing for any lines."""
    if not expected:
        return not actual
    if expected[0] == "...":
        return any(matches(expected[1:], actual[i:]) for i in range(len(actual) + 1))
    return bool(actual) and expected[0] == actual[0] and matches(expected[1:], actual[1:])


class Tapper:
    """Taps one element on the demo page the way a reader does: the page
    opened on the handset, showing the gateway's state, and a pointer click
    on the element, which fails when the page does not show it tappable
    (another page is shown, or a popup's backdrop lies over it)."""

    def __init__(self, demo, browser, handset, view):
        self.demo, self.browser, self.handset, self.view = demo, browser, handset, view

    def synced(self):
        return self.browser.execute_script(
            "const s = document.getElementById('screen');"
            "return document.getElementById('status').dataset.state === 'verified' && s.dataset.synced === 'true'")

    def open(self):
        # Loaded afresh, as a reader opens it: the same address with only a
        # new hash would not load again.
        self.browser.get("about:blank")
        self.browser.get(self.demo.url + "#" + self.handset)
        wait_for(self.synced, what=f"the page on {self.handset} showing the gateway's state")

    def tap(self, times=1, until=None):
        self.open()
        count = 0
        while count < times or (until and not until()):
            target = self.browser.find_elements(By.CSS_SELECTOR, f'[data-id="{self.view}"]')
            try:
                if not target:
                    raise ElementNotInteractableException("not on the screen")
                target[0].click()
            except (ElementClickInterceptedException, ElementNotInteractableException) as e:
                page = self.browser.execute_script("return document.getElementById('screen').dataset.page")
                raise AssertionError(f"{self.view} cannot be tapped on the page as it stands (page {page!r}): "
                                     f"{e.msg.splitlines()[0]}") from None
            count += 1
            # The page reads back what the tap changed before the next one.
            wait_for(self.synced, what="the page's snapshot after a tap")
            if until:
                time.sleep(0.3)


def run_block(demo, browser, block, script, cwd):
    # As at a fresh Debian machine's terminal: Debian's python3 first, and
    # lines written as they come (stdbuf reaches head and the other tools).
    env = dict(os.environ, PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""))
    proc = subprocess.Popen(["stdbuf", "-oL", "bash", "-euo", "pipefail", "-c", script], cwd=cwd, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = [], []
    readers = [threading.Thread(target=lambda s=s, into=into: into.extend(iter(s.readline, "")), daemon=True)
               for s, into in ((proc.stdout, out), (proc.stderr, err))]
    for r in readers:
        r.start()
    tap = next((TAP.match(d) for d in block.directives if TAP.match(d)), None)
    try:
        if tap:
            handset, view, after = tap.groups()
            tapper = Tapper(demo, browser, handset, view)
            if after:
                wait_for(lambda: any(after in line for line in out) or proc.poll() is not None,
                         what=f"{block.where}: a line with {after!r}")
                if proc.poll() is None:
                    tapper.tap()
            else:
                tapper.tap(until=lambda: proc.poll() is not None)
        proc.wait(4 * WAIT)
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    finally:
        for r in readers:
            r.join(WAIT)
    text = "".join(out)
    assert proc.returncode == 0, f"{block.where} exited with {proc.returncode}:\n{text}{''.join(err)}"
    return text


def reset_states(demo):
    with socket.create_connection(("127.0.0.1", demo.tcp_port), timeout=WAIT) as s:
        s.sendall(b'{"type":"reset_states"}\n')
        assert s.makefile().readline() == '{"type":"states_reset"}\n'


def test_the_directives_are_known_output_follows_a_run_and_json_parses():
    for doc in documents():
        previous = None
        for block in blocks_of(doc):
            check_directives(block)
            if block.directive("output"):
                assert block.lang == "text", f"{block.where}: an output block is fenced as text"
                assert previous is not None and runs(previous), f"{block.where}: output follows no run block"
            if block.lang == "json":
                try:
                    json.loads(block.text)
                except ValueError as e:
                    raise AssertionError(f"{block.where}: a json block that is not JSON: {e}") from None
            if previous is not None and previous.directive("again until shown"):
                assert block.directive("output"), f"{previous.where}: run again until what? no output follows"
            previous = block


def test_every_block_runs_as_written_and_prints_what_is_shown(demo, browser, tmp_path):
    sub = Substitution(demo)
    ran = 0
    for doc in documents():
        cwd = tmp_path / doc.replace("/", "-")
        cwd.mkdir()
        reset_states(demo)
        blocks = blocks_of(doc)
        for i, block in enumerate(blocks):
            if not runs(block):
                continue
            shown = blocks[i + 1] if i + 1 < len(blocks) and blocks[i + 1].directive("output") else None
            deadline = time.monotonic() + WAIT
            while True:
                printed = run_block(demo, browser, block, sub.script(block), cwd)
                if shown is None:
                    break
                expected = documented_lines(shown.text)
                actual = sub.printed(printed).rstrip("\n").split("\n")
                if matches(expected, actual):
                    break
                if not block.directive("again until shown") or time.monotonic() > deadline:
                    raise AssertionError(f"{shown.where}: the output shown is not what ran\n--- shown\n" +
                                         "\n".join(expected) + "\n--- printed\n" + "\n".join(actual))
                time.sleep(0.2)
            ran += 1
            assert demo.secret() not in printed, f"{block.where} printed the admin secret"
        if doc == "README.md":
            left = sorted(set(os.listdir(cwd)) - {"build"})
            assert not left, f"README.md's blocks left {left} in the repository's folder"
    assert ran >= 10, f"only {ran} blocks ran"


def test_the_admin_block_stops_at_a_refused_login_and_leaves_nothing(demo, tmp_path):
    """The README's admin steps with a secret that is not the one in force:
    the login's refusal is said, and nothing after it runs."""
    block = next(b for b in blocks_of("README.md") if b.directive("admin steps"))
    secret_file = "build/demo/admin/secret"
    assert secret_file in block.text
    wrong = tmp_path / "wrong-secret"
    wrong.write_text(demo.secret() + "-not\n")
    script = Substitution(demo).script(block).replace(demo.root + "/admin/secret", str(wrong))
    repo = tmp_path / "repo"
    repo.mkdir()
    starts = len(demo.gateway_starts())
    run = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=repo, capture_output=True, text=True,
                         timeout=4 * WAIT)
    assert run.returncode != 0, run.stdout
    assert run.stderr == 'login failed: {"error":"invalid password"}\n' and run.stdout == "", (run.stdout, run.stderr)
    assert os.listdir(repo) == []
    assert len(demo.gateway_starts()) == starts


def test_the_project_examples_are_excerpts_of_the_demo_project():
    """docs/project-format.md's handset list is the demo's, and every page,
    overlay page and element of its shortened layout stands in the demo's
    handsets.json as shown."""

    def by_id(handset):
        out = {}

        def walk(elements):
            for e in elements:
                out[e["id"]] = {k: v for k, v in e.items() if k != "elements"}
                walk(e.get("elements", []))

        walk(handset.get("elements", []))
        for page in handset.get("overlayPages", []):
            out[page["id"]] = {k: v for k, v in page.items() if k != "elements"}
            walk(page.get("elements", []))
        return out

    shown = [json.loads(b.text) for b in blocks_of("docs/project-format.md") if b.lang == "json"]
    with open(os.path.join(ROOT, "demo", "project", "query-handsets.json")) as f:
        assert shown[0] == json.load(f)
    with open(os.path.join(ROOT, "demo", "project", "handsets.json")) as f:
        real = json.load(f)
    for handset_id, entry in shown[1].items():
        real_elements = by_id(real[handset_id]["handset"])
        for element_id, element in by_id(entry["handset"]).items():
            assert real_elements.get(element_id) == element, f"{handset_id} {element_id}"


def screen_pixels(browser):
    """The demo page's panel as a reader sees it: a crop of a screenshot."""
    r = browser.execute_script("return document.getElementById('screen').getBoundingClientRect().toJSON()")
    shot = Image.open(io.BytesIO(browser.get_screenshot_as_png())).convert("RGB")
    return shot.crop((round(r["left"]), round(r["top"]), round(r["right"]), round(r["bottom"])))


def same(a, b):
    return a.size == b.size and ImageChops.difference(a, b).getbbox() is None


def test_each_controller_line_of_the_readme_changes_what_the_page_shows(demo, browser):
    """Run in order on a page showing the initial states, each command line
    of the controller block changes the panel's pixels: none of them acts
    on something that another covers."""
    block = next(b for b in blocks_of("README.md") if runs(b) and "/dev/tcp/127.0.0.1/5580" in b.text
                 and '"actions"' in b.text)
    lines = [json.loads(m.group(1)) for m in re.finditer(r"^echo '(.*)' >&3$", block.text, re.M)]
    commands = [line for line in lines if "UI" in line]
    assert len(commands) >= 4, block.where
    reset_states(demo)
    Tapper(demo, browser, "hs-living-room", None).open()
    shown = screen_pixels(browser)
    with socket.create_connection(("127.0.0.1", demo.tcp_port), timeout=WAIT) as s:
        for i, command in enumerate(commands, 1):
            s.sendall(json.dumps(command).encode() + b"\n")
            wait_for(lambda: not same(screen_pixels(browser), shown),
                     what=f"{block.where}: command line {i} to change the page ({json.dumps(command)})")
            # Settled: the same pixels twice in a row, before the next line.
            last = [screen_pixels(browser)]

            def settled():
                now = screen_pixels(browser)
                done = same(now, last[0])
                last[0] = now
                return done

            wait_for(settled, what=f"the page to settle after command line {i}")
            shown = last[0]
