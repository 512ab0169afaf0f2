#!/usr/bin/env python3
"""The file list of the real program under Xvfb, driven by WebKitWebDriver with real clicks
and the native dialogs answered by key presses: "确认" on the style and folder page lists a
folder of generated workbooks as the back end found it; a folder holding a workbook that
cannot be read ends in the error box, whose "返回" leads back with the style and folder;
kinds chosen through the selects and "生成前端数据" with nothing cleaned end in the output
run's error box, after which the page can be used again; the save dialog completes a name
typed without an extension and asks before an existing file is replaced. Saves screenshots
of the list, both loading overlays and the error boxes.

usage: option_e2e.py <bin dir> <artifact dir>
Exits 77 (skipped) only when no X display can be started."""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixtures_gen  # noqa: E402
from webdriver import (SKIP, Display, Driver, Session, WebDriverError, check, choose_option, end_run,  # noqa: E402
                       free_port, isolated_env, route, screenshot, temp_root, wait_for)

STYLE = "余额以借贷列反应方向"
LISTING = "正在读取文件列表……请稍后……"
PREPARING = "请稍后……正在生成数据前准备……"
ERROR_TITLE = "发生错误！"
UNREADABLE = "该文件夹下有excel文件处于打开状态,请关闭后重试."
NO_BALANCE = "获取科目余额表的数据失败，请确认是否正确设置完成对应关系。"

# Records what the page sends and what the host answers, and can hold back chosen answers
# and events until released, so that a state too short to see (a loading overlay) stays
# on screen for a look. The page's own handling is left intact; installed once per document.
INTERCEPT = r"""
if (window.__e2e) return window.__e2e.wrapped;
const v = window.__varnetta;
const s = { sent: [], answers: [], events: [], holdAnswers: [], holdEvents: [], held: [], wrapped: false };
const cmdOf = new Map();
const handlers = window.webkit.messageHandlers;
const real = handlers.varnetta;
const wrapper = {
  postMessage(text) {
    try {
      const m = JSON.parse(text);
      s.sent.push({ id: m.id, cmd: m.cmd, args: m.args });
      cmdOf.set(m.id, m.cmd);
    } catch (e) { /* not ours to judge */ }
    return real.postMessage(text);
  },
};
try {
  Object.defineProperty(handlers, 'varnetta', { value: wrapper, configurable: true });
  s.wrapped = handlers.varnetta === wrapper;
} catch (e) { /* a host object that cannot be wrapped: only answers and events are seen */ }
const origAnswer = v.answer, origEvent = v.event;
v.answer = function (id, ok, value) {
  const cmd = cmdOf.get(id) ?? null;
  s.answers.push({ id, cmd, ok, value, at: performance.now() });
  if (cmd && s.holdAnswers.includes(cmd)) { s.held.push(() => origAnswer.call(v, id, ok, value)); return; }
  return origAnswer.apply(v, arguments);
};
v.event = function (name, seq, value) {
  const args = [...arguments];
  s.events.push({ name, seq, value });
  if (s.holdEvents.includes(name)) { s.held.push(() => origEvent.apply(v, args)); return; }
  return origEvent.apply(v, args);
};
s.release = () => {
  const held = s.held.splice(0);
  s.holdAnswers = [];
  s.holdEvents = [];
  held.forEach((f) => f());
  return held.length;
};
// The host objects' script wrappers lose added properties when they are collected: keep them.
s.keep = [window.webkit, handlers];
window.__e2e = s;
return s.wrapped;
"""

ROWS = r"""
const rows = new Map();
for (const r of document.querySelectorAll('.option-page [data-row]')) {
  const i = Number(r.dataset.row);
  const text = (t) => r.querySelector(`[data-test="${t}"]`)?.textContent.trim();
  // A row may be drawn in parts (the columns kept at the right edge apart): merge them.
  const old = rows.get(i) ?? {};
  const number = r.querySelector('[data-test="path"]') ? r.firstElementChild?.textContent.trim() : undefined;
  rows.set(i, { row: i, number: old.number || number, path: old.path || text('path'), sheet: old.sheet || text('sheet') });
}
return [...rows.values()].sort((a, b) => a.row - b.row);
"""

# The shown message box, if any.
MESSAGE_BOX = r"""
const box = [...document.querySelectorAll('.el-message-box')].find((e) => e.offsetParent);
if (!box) return null;
return {
  title: box.querySelector('.el-message-box__title')?.textContent.trim() ?? null,
  message: box.querySelector('.el-message-box__message')?.textContent.trim() ?? null,
  error: !!box.querySelector('.el-message-box-icon--error'),
  buttons: [...box.querySelectorAll('.el-message-box__btns button')].filter((b) => b.offsetParent)
    .map((b) => b.textContent.trim()),
};
"""

# Loading overlays shown: whether each covers the whole window, and its text.
OVERLAYS = r"""
return [...document.querySelectorAll('.el-loading-mask')].filter((e) => e.offsetParent || e.classList.contains('is-fullscreen'))
  .filter((e) => getComputedStyle(e).display !== 'none')
  .map((e) => ({ fullscreen: e.classList.contains('is-fullscreen'),
                 text: e.querySelector('.el-loading-text')?.textContent.trim() ?? '',
                 background: getComputedStyle(e).backgroundColor }));
"""

FOOTER = r"""
const generate = document.querySelector('.option-page [data-test="generate"]');
const bar = document.querySelector('.option-page [data-test="progress"] [role="progressbar"]')
  ?? document.querySelector('.option-page [data-test="progress"]');
return {
  disabled: generate ? generate.disabled : null,
  busy: generate ? generate.classList.contains('is-loading') : null,
  progress: bar ? Number(bar.getAttribute('aria-valuenow')) : null,
};
"""


def e2e(session, field):
    return session.run(f"return window.__e2e.{field}")


def intercept(session):
    session.run(INTERCEPT)


def sent(session, cmd):
    return [m for m in e2e(session, "sent") if m["cmd"] == cmd]


def message_box(session):
    return session.run(MESSAGE_BOX)


def wait_box(session, what):
    wait_for(lambda: message_box(session), 15, what)
    return message_box(session)


def click_box_button(session, text):
    button = session.run(
        "return [...document.querySelectorAll('.el-message-box__btns button')]"
        ".find((b) => b.offsetParent && b.textContent.trim() === arguments[0])", text)
    check(button, f"no button {text!r} in the message box")
    session.click(button)
    wait_for(lambda: not message_box(session), 10, f"the message box to close after {text!r}")


def screen_shot(display, artifacts, name):
    """The whole screen, native dialogs included (the driver's screenshots show the page only)."""
    from PIL import ImageGrab
    path = os.path.join(artifacts, f"option-{name}.png")
    ImageGrab.grab(xdisplay=display).save(path)
    print(f"screenshot {path}")


class Dialogs:
    """The native dialogs of the program, answered with key presses one after another, the
    way a user types into them. Each new top-level window is one dialog."""

    def __init__(self, display):
        self.env = {**os.environ, "DISPLAY": display}
        self.known = self.windows()

    def windows(self):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], env=self.env,
                             capture_output=True, text=True).stdout
        return {int(w) for w in out.split()}

    def next(self, what, seconds=30):
        deadline = time.time() + seconds
        while time.time() < deadline:
            new = self.windows() - self.known
            if new:
                self.known |= new
                time.sleep(0.7)  # let it map and take the keyboard
                return min(new)
            time.sleep(0.1)
        raise AssertionError(f"{what}: no dialog appeared")

    def gone(self, window):
        return window not in self.windows()

    def answer(self, what, *keys, text=None, look=None):
        """Answers the next dialog: `text` typed over its name field (when given), then `keys`,
        pressed again while the dialog is still there (one that was still mapping, or a path
        completion that took the first Return). `look` is called once the dialog is up."""
        window = self.next(what)
        if look:
            look()
        focus = ["xdotool", "windowfocus", "--sync", str(window)]
        if text is not None:
            subprocess.run(focus + ["key", "--clearmodifiers", "ctrl+a", "type", "--delay", "15", text], env=self.env)
            time.sleep(0.5)
        for _ in range(3):
            subprocess.run(focus + ["key"] + list(keys), env=self.env)
            deadline = time.time() + 4
            while time.time() < deadline and not self.gone(window):
                time.sleep(0.1)
            if self.gone(window):
                return  # a dialog it opened (a question) may be up already: not known yet
        raise AssertionError(f"{what}: the dialog did not answer {keys} (text {text!r})")


def choose_style(session, style=STYLE):
    choose_option(session, '[data-test="style"]', style)


def set_folder(session, folder):
    field = 'input[data-test="folder"]'
    session.type_text(field, "\ue009a\ue009" + folder)  # over the whole field: Ctrl+A, then the text
    value = session.run(f"return document.querySelector('{field}').value")
    check(value == folder, f"the typed folder reads {value!r}")


def list_rows(session, expected_count):
    wait_for(lambda: len(session.run(ROWS)) >= min(expected_count, 1) and not session.run(OVERLAYS), 30,
             lambda: f"the list (rows {session.run(ROWS)}, overlays {session.run(OVERLAYS)})")
    return session.run(ROWS)


def confirm_folder(session, folder, hold_listing=False):
    """On the style and folder page: the folder typed by hand, then "确认"."""
    wait_for(lambda: session.run("return !!document.querySelector('.home-page')"), 10, "the style and folder page")
    set_folder(session, folder)
    intercept(session)
    if hold_listing:
        session.run("window.__e2e.holdAnswers = ['get_file_info']")
    session.click('button[data-test="confirm"]')
    wait_for(lambda: route(session)[0] == "/option", 10, "确认 to lead to the file list")


def test_listing(session, folder, expected, artifacts):
    wait_for(lambda: session.run("return !!document.querySelector('.start-page')"), 15, "the start page")
    session.run("location.hash = '#/home'")
    wait_for(lambda: session.run("return !!document.querySelector('.home-page')"), 10, "the style and folder page")
    choose_style(session)
    confirm_folder(session, folder, hold_listing=True)
    path, query = route(session)
    check(query == {"selectType": [STYLE], "folderPath": [folder], "inits": ["1"], "backOk": ["0"]},
          f"the file list was reached with {query}")
    # The answer is held: the table's loading overlay shows.
    wait_for(lambda: any(o["text"] == LISTING for o in session.run(OVERLAYS)), 10,
             lambda: f"the listing overlay (shown: {session.run(OVERLAYS)})")
    overlay = next(o for o in session.run(OVERLAYS) if o["text"] == LISTING)
    check(overlay["background"] == "rgba(0, 0, 0, 0.7)", f"listing overlay {overlay}")
    screenshot(session, artifacts, "option-loading")
    check(session.run(FOOTER)["busy"], "生成前端数据 is not busy while the list loads")
    check(session.run("return window.__e2e.release()") == 1, "the listing answer was not held")

    rows = list_rows(session, len(expected))
    shown = sorted((r["path"], r["sheet"]) for r in rows)
    check(shown == sorted(expected), f"listed rows {shown}\n expected {sorted(expected)}")
    check([r["row"] for r in rows] == list(range(len(rows))), f"row indices {[r['row'] for r in rows]}")
    answer = [a for a in e2e(session, "answers") if a["cmd"] == "get_file_info"]
    if e2e(session, "wrapped"):
        check(len(answer) == 1 and answer[0]["value"][0] == 200, f"get_file_info answers {answer}")
        # The rows in the back end's order, not sorted by the page.
        check([(r["path"], r["sheet"]) for r in rows]
              == [(f["file_path"], f["sheet_name"]) for f in answer[0]["value"][1]], "rows not in the answer's order")
    numbers = [r["number"] for r in rows]
    check(numbers == [str(i + 1) for i in range(len(rows))], f"序号 column {numbers}")
    footer = session.run(FOOTER)
    check(footer == {"disabled": False, "busy": False, "progress": 0}, f"footer once listed {footer}")
    screenshot(session, artifacts, "option-list")
    return rows


def back_to_home(session, folder):
    session.click('button[data-test="back"]')
    wait_for(lambda: route(session)[0] == "/home", 10, "返回 to lead to the style and folder page")
    check(route(session)[1] == {"selectType": [STYLE], "folderPath": [folder]}, f"返回 query {route(session)}")
    wait_for(lambda: session.run("return document.querySelector('input[data-test=\"folder\"]')?.value") == folder,
             10, "the folder filled in again")


def test_back_and_unreadable(session, folder, broken, artifacts):
    intercept(session)
    back_to_home(session, folder)
    if e2e(session, "wrapped"):
        check(len(sent(session, "clear_data")) == 1, f"返回 sent {[m['cmd'] for m in e2e(session, 'sent')]}")
    confirm_folder(session, broken)
    box = wait_box(session, "the error box of an unreadable folder")
    check(box == {"title": ERROR_TITLE, "message": UNREADABLE, "error": True, "buttons": ["返回"]},
          f"unreadable folder box {box}")
    check(session.run(ROWS) == [], f"rows behind the error box {session.run(ROWS)}")
    screenshot(session, artifacts, "option-unreadable")
    click_box_button(session, "返回")
    wait_for(lambda: route(session)[0] == "/home", 10, "返回 in the error box to lead back")
    check(route(session)[1] == {"selectType": [STYLE], "folderPath": [broken]}, f"back with {route(session)}")
    wait_for(lambda: session.run("return document.querySelector('input[data-test=\"folder\"]')?.value") == broken,
             10, "the folder filled in again")


def row_of(rows, name):
    return next(r["row"] for r in rows if os.path.basename(r["path"]) == name)


def choose_kind(session, row, kind):
    choose_option(session, f'.option-page [data-row="{row}"] [data-test="kind"]', kind)


def kind_of(session, row):
    return session.run(
        f"const s = document.querySelector('.option-page [data-row=\"{row}\"] [data-test=\"kind\"]');"
        "return s.querySelector('.el-select__placeholder:not(.is-transparent)')?.textContent.trim() ?? '';")


def idle(session):
    footer = session.run(FOOTER)
    return not session.run(OVERLAYS) and not message_box(session) and footer["progress"] == 0 and not footer["busy"]


def generate(session, dialogs, what, text=None, keys=("Return",)):
    session.click('button[data-test="generate"]')
    dialogs.answer(what, *keys, text=text)


def test_generate(session, display, folder, out, rows, artifacts):
    confirm_folder(session, folder)  # on the style and folder page, the style still chosen
    rows = list_rows(session, len(rows))
    balance, journal = row_of(rows, "科目余额表2023.xlsx"), row_of(rows, "序时账.xlsx")
    choose_kind(session, balance, "科目余额表")
    choose_kind(session, journal, "序时账")
    check(kind_of(session, balance) == "科目余额表" and kind_of(session, journal) == "序时账",
          f"kinds shown {kind_of(session, balance)!r} {kind_of(session, journal)!r}")
    dialogs = Dialogs(display)

    # A cancelled dialog starts nothing.
    generate(session, dialogs, "save dialog", keys=("Escape",))
    time.sleep(0.5)
    check(idle(session), f"a cancelled save dialog left {session.run(FOOTER)} {session.run(OVERLAYS)}")
    check(not sent(session, "save_excel_file"), "a cancelled save dialog started the output")

    # A name typed without an extension: the run gets it with ".xlsx". Its events are held
    # back so that the blocking overlay can be seen.
    session.run("window.__e2e.holdEvents = ['write_progress', 'write_error']")
    generate(session, dialogs, "save dialog", text=os.path.join(out, "report"))
    wait_for(lambda: any(o["fullscreen"] for o in session.run(OVERLAYS)), 10,
             lambda: f"the blocking overlay (shown: {session.run(OVERLAYS)})")
    overlay = next(o for o in session.run(OVERLAYS) if o["fullscreen"])
    check(overlay["text"] == PREPARING and overlay["background"] == "rgba(0, 0, 0, 0.7)", f"output overlay {overlay}")
    footer = session.run(FOOTER)
    check(footer["progress"] == 99.99, f"progress while generating {footer}")
    screenshot(session, artifacts, "option-generating")
    report = os.path.join(out, "report.xlsx")
    runs = sent(session, "save_excel_file")
    check(e2e(session, "wrapped"), "the page's messages could not be watched")
    check([r["args"] for r in runs] == [{"selectType": STYLE, "filePath": report}], f"save_excel_file sent {runs}")
    wait_for(lambda: "write_error" in [e["name"] for e in e2e(session, "events")], 30, "the run's write_error")
    session.run("window.__e2e.release()")
    box = wait_box(session, "the output error box")
    check(box == {"title": ERROR_TITLE, "message": NO_BALANCE, "error": True, "buttons": ["返回"]}, f"output box {box}")
    screenshot(session, artifacts, "option-write-error")
    click_box_button(session, "返回")
    wait_for(lambda: idle(session), 10, lambda: f"the page to be idle again ({session.run(FOOTER)})")
    check(route(session)[0] == "/option", "the output error left the file list")
    check(not os.path.exists(os.path.join(out, "report")), "the bare name was written")

    # Usable again: a kind can be changed, and an existing file is only replaced when the user says so.
    choose_kind(session, journal, "辅助明细账")
    choose_kind(session, journal, "序时账")
    existing = os.path.join(out, "exists.xlsx")
    with open(existing, "wb") as f:
        f.write(b"keep me")
    generate(session, dialogs, "save dialog", text=os.path.join(out, "exists"))
    dialogs.answer("the question about replacing", "Escape",  # refused: back to the save dialog
                   look=lambda: screen_shot(display, artifacts, "replace-question"))
    dialogs.answer("save dialog shown again", "Escape")
    time.sleep(0.5)
    check(idle(session) and len(sent(session, "save_excel_file")) == 1,
          "a refused replacement started the output")
    with open(existing, "rb") as f:
        check(f.read() == b"keep me", "a refused replacement touched the file")
    generate(session, dialogs, "save dialog", text=os.path.join(out, "exists"))
    dialogs.answer("the question about replacing", "Escape")
    dialogs.answer("save dialog shown again on the completed name", "Return")  # its name field holds exists.xlsx
    dialogs.answer("the question about replacing, again", "Return")  # replace
    box = wait_box(session, "the output error box")
    check(box["message"] == NO_BALANCE, f"second run's box {box}")
    runs = sent(session, "save_excel_file")
    check(runs[-1]["args"] == {"selectType": STYLE, "filePath": existing}, f"replacing run {runs[-1]}")
    click_box_button(session, "返回")
    wait_for(lambda: idle(session), 10, "the page to be idle again")


def main():
    bin_dir, artifacts = sys.argv[1:3]
    binary = os.path.join(bin_dir, "varnetta")
    for tool in ("WebKitWebDriver", "xdotool"):
        if not shutil.which(tool):
            print(f"FAILED: {tool} is not installed (scripts/install-deps installs it)")
            return 1
    display = Display()
    if not display.name:
        print("SKIPPED: no X display could be started (Xvfb missing or failing)")
        return SKIP
    root = temp_root()
    driver = session = None
    try:
        folder = os.path.join(root, "books")
        expected = fixtures_gen.listing_folder(folder)
        broken = os.path.join(root, "broken")
        fixtures_gen.many_workbooks(broken, 3)
        fixtures_gen.write_unreadable(os.path.join(broken, "damaged.xlsx"))
        out = os.path.join(root, "out")
        os.makedirs(out)

        env = isolated_env(display.name, root)
        env["VARNETTA_VERSION_URL"] = f"http://127.0.0.1:{free_port()}/version"  # nobody listens
        driver = Driver(env)
        session = Session(driver, binary)
        rows = []
        steps = [
            ("listing", lambda: rows.extend(test_listing(session, folder, expected, artifacts))),
            ("返回 and an unreadable folder", lambda: test_back_and_unreadable(session, folder, broken, artifacts)),
            ("output run and save dialog", lambda: test_generate(session, display.name, folder, out, rows, artifacts)),
        ]
        for name, step in steps:
            started = time.time()
            step()
            print(f"ok   {name} ({time.time() - started:.1f} s)")
        return 0
    except (AssertionError, WebDriverError) as e:
        print(f"FAILED: {e}")
        if session:
            try:
                session.screenshot(os.path.join(artifacts, "option-failed.png"))
                print(f"screenshot {os.path.join(artifacts, 'option-failed.png')}")
            except (OSError, WebDriverError):
                pass
        return 1
    finally:
        end_run(session, driver, display)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
