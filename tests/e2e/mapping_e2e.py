#!/usr/bin/env python3
"""The four mapping pages of the real program under Xvfb, driven by WebKitWebDriver with
real clicks: for each kind, opened from the file list on a generated workbook, the titles
the header detection gives and the skip counts it sets, "不适用" chosen in a header list
opened by a pointer that did not rest on the select first (its tooltip, once due, must not
cover the option and take the click), then "确定" back to the file list
with the marker "1", and the output button usable again once the cleaning has ended
(ableOK). Then a page left while its large workbook is still being read: the page of
another workbook opened next shows and sends that workbook's rows only, also once the
first read is over. Saves a screenshot of each page.

usage: mapping_e2e.py <bin dir> <artifact dir>
Exits 77 (skipped) only when no X display can be started."""
import dataclasses
import os
import shutil
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ledger_books as lb  # noqa: E402
from option_e2e import (FOOTER, OVERLAYS, choose_kind, choose_style, click_box_button, kind_of,  # noqa: E402
                        list_rows, message_box, row_of, set_folder, wait_box)
from webdriver import (ELEMENT, SKIP, Display, Driver, Session, WebDriverError, check, free_port,  # noqa: E402
                       isolated_env, open_list, paint, pick_option, route, screenshot, temp_root, wait_for)

SEAM = "return window.__varnettaMapping ? { loading: window.__varnettaMapping.loading(), " \
       "titles: window.__varnettaMapping.titles(), clearing: window.__varnettaMapping.clearing(), " \
       "rows: window.__varnettaMapping.rowCount() } : null"
TOASTS = "return [...document.querySelectorAll('.el-message')].map((e) => e.textContent.trim())"
# What the grid shows: each header select's text, and each drawn row's position and shade.
GRID_SHOWN = r"""
const heads = [...document.querySelectorAll('.mapping-page [data-test^="header-"]')].map((e) => {
  const shown = e.querySelector('.el-select__selected-item:not(.is-transparent):not(.is-hidden)');
  return { key: Number(e.dataset.test.slice(7)), text: shown ? shown.textContent.trim() : '' };
});
const rows = [...document.querySelectorAll('.mapping-page .el-table-v2__main .el-table-v2__row')].map((r) => ({
  top: parseFloat(r.style.top), height: r.offsetHeight, background: getComputedStyle(r).backgroundColor }));
return { heads, rows };
"""
# Each parameter field's control and label: the control's width, and whether the label's text
# fits its box (a cut label runs into the control).
FIELDS_SHOWN = r"""
return [...document.querySelectorAll('.mapping-page__fields .el-form-item')].map((item) => {
  const label = item.querySelector('.el-form-item__label');
  const control = item.querySelector('.el-form-item__content').firstElementChild;
  const text = document.createRange();
  text.selectNodeContents(label);
  const t = text.getBoundingClientRect(), c = control.getBoundingClientRect(), i = item.getBoundingClientRect();
  // The text within its field, and left of the control or above it.
  const labelFits = t.left >= i.left - 1 && t.right <= i.right + 1 && (t.right <= c.left + 1 || t.bottom <= c.top + 1);
  return { label: label.textContent.trim(), width: c.width, labelFits };
});
"""
NOT_USED = "不适用"
TOOLTIP_DELAY = 0.3  # a header select's tooltip shows this long after the pointer came
MIN_WINDOW = (600, 490)
MIN_CONTROL_WIDTH = 80
DROPPED = "rgb(192, 196, 204)"  # #c0c4cc
GRID_WINDOW = ".mapping-page .el-table-v2__main .el-table-v2__body"
MAKE_JOURNAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "make_journal.py")
# Records what each cleaning command sends (its rows, file and keywords) on its way to the host.
RECORD_CLEANINGS = r"""
const proto = Object.getPrototypeOf(window.webkit.messageHandlers.varnetta);
window.__e2eCleanings = [];
if (proto.__e2ePost) return;
proto.__e2ePost = proto.postMessage;
proto.postMessage = function (message) {
  if (typeof message === 'string' && message.includes('"cmd":"cleaning_')) {
    let sent;
    try {
      const m = JSON.parse(message);
      sent = { cmd: m.cmd, rows: m.args.data.length, filePath: m.args.filePath ?? null, keywords: m.args.clearing.keywords };
    } catch (e) {
      sent = { unreadable: message.length };
    }
    window.__e2eCleanings.push(sent);
  }
  return proto.__e2ePost.call(this, message);
};
"""

# Keeps, for a failure's report, what passes too fast to be read at a time out: every toast
# and message box shown, every route, every command the page sends and the host's refusals,
# each with its time. Installed once per document.
WATCH_PAGE = r"""
if (window.__e2eLog) return;
const log = window.__e2eLog = [];
const note = (what) => log.push(`${(performance.now() / 1000).toFixed(2)} s: ${what}`);
const seen = new WeakSet();
new MutationObserver(() => {
  for (const e of document.querySelectorAll('.el-message, .el-message-box')) {
    if (seen.has(e)) continue;
    seen.add(e);
    note(`${e.matches('.el-message') ? 'toast' : 'box'} ${e.textContent.trim().slice(0, 160)}`);
  }
}).observe(document.body, { childList: true, subtree: true });
addEventListener('hashchange', () => note(`route ${decodeURIComponent(location.hash).slice(0, 80)}`));
const v = window.__varnetta, origAnswer = v.answer;
v.answer = function (id, ok, value) {
  if (!ok) note(`refused ${id}: ${String(value).slice(0, 160)}`);
  return origAnswer.apply(this, arguments);
};
const proto = Object.getPrototypeOf(window.webkit.messageHandlers.varnetta);
const post = proto.postMessage;
proto.postMessage = function (message) {
  const m = typeof message === 'string' ? /^\{"id":(\d+),"cmd":"(\w+)"/.exec(message) : null;
  if (m) note(`sent ${m[2]} (${m[1]}, ${message.length} characters)`);
  return post.call(this, message);
};
"""
# The page's state for a failure's report.
PAGE_STATE = r"""
const lists = [...document.querySelectorAll('.el-select-dropdown')].filter((e) => e.offsetParent).length;
const tips = [...document.querySelectorAll('.el-popper:not(.el-select__popper)')].filter((e) => e.offsetParent)
  .map((e) => e.textContent.trim().slice(0, 60));
return { hash: decodeURIComponent(location.hash).slice(0, 200), lists, tips,
         seam: window.__varnettaMapping ? window.__varnettaMapping.titles() : null,
         cleanings: window.__e2eCleanings ?? null, log: window.__e2eLog ?? null };
"""


def watch_page(session):
    session.run(WATCH_PAGE)


def report_failure(session, artifacts):
    """Saves a screenshot of the window and prints the page's state, for a failed run."""
    try:
        name = f"failure-{time.strftime('%H%M%S')}"
        session.screenshot(os.path.join(artifacts, name + ".png"))
        print(f"screenshot {os.path.join(artifacts, name + '.png')}")
        state = session.run(PAGE_STATE)
        state["heads"] = headers_shown(session)
        log = state.pop("log") or []
        print(f"page state: {state}\n  overlays {session.run(OVERLAYS)}\n  message box {message_box(session)}"
              f"\n  toasts {session.run(TOASTS)}\n  footer {session.run(FOOTER)}")
        print("page log:\n  " + "\n  ".join(log[-60:]))
    except (OSError, WebDriverError) as e:
        print(f"(no report of the page: {e})")


def open_file_list(session, style, folder, count):
    """From the style and folder page to the listed file list; returns its rows."""
    wait_for(lambda: session.run("return !!document.querySelector('.page')"), 20, "the first page to show")
    watch_page(session)
    session.run("location.hash = '#/home'")
    wait_for(lambda: session.run("return !!document.querySelector('.home-page')"), 10, "the style and folder page")
    choose_style(session, style)
    set_folder(session, folder)
    session.click('button[data-test="confirm"]')
    wait_for(lambda: route(session)[0] == "/option", 10, "确认 to lead to the file list")
    return list_rows(session, count)


def output_usable(session):
    footer = session.run(FOOTER)
    return footer["disabled"] is False and not footer["busy"]


def seam(session):
    return session.run(SEAM)


def choose_header(session, key, title, dwell=0, artifacts=None, shot=None):
    """Opens the header select of column `key` (scrolled into view) with a pointer click and
    picks `title` with another, `dwell` seconds later (with a screenshot of the open list
    when `shot` is given); the header must show it."""
    session.run("const w = document.querySelector(arguments[0]); if (w) w.scrollLeft = arguments[1] * 160 - 160;",
                GRID_WINDOW, key)
    css = f'.mapping-page [data-test="header-{key}"]'
    inside = ("const e = document.querySelector(arguments[0]); if (!e) return null;"
              "const r = e.getBoundingClientRect(), g = document.querySelector(arguments[1]).getBoundingClientRect();"
              "const x = r.left + r.width / 2, y = r.top + r.height / 2;"
              "const hit = document.elementFromPoint(x, y);"
              "return { inside: r.left >= g.left && r.right <= g.right, hit: !!hit && e.contains(hit),"
              " at: hit ? hit.className : null, x, y };")
    wait_for(lambda: (session.run(inside, css, GRID_WINDOW) or {}).get("hit"), 5,
             lambda: f"the header select {key} in view: {session.run(inside, css, GRID_WINDOW)}")
    open_list(session, css)
    # The pointer stays on the select while the list is open, as a user's does while reading it.
    time.sleep(dwell)
    if shot:
        screenshot(session, artifacts, shot)
    over = pick_option(session, title)
    wait_for(lambda: seam(session)["titles"][key] == title and header_text(session, key) == title, 5,
             lambda: f"header {key} to show {title} (it shows {header_text(session, key)!r}, "
                     f"titles {seam(session)['titles']}){over}")


def headers_shown(session):
    """What each header select in view shows: {column: text}."""
    return {h["key"]: h["text"] for h in session.run(GRID_SHOWN)["heads"]}


def header_text(session, key):
    return headers_shown(session).get(key)


def type_number(session, field, value):
    css = f'.mapping-page [data-test="{field}"] input'
    session.call("POST", f"/element/{session.find(css)}/clear", {})
    session.type_text(css, f"{value}\ue004")  # Tab: the field takes the value as it loses focus


def type_text(session, field, value):
    css = f'.mapping-page input[data-test="{field}"], .mapping-page [data-test="{field}"] input'
    session.call("POST", f"/element/{session.find(css)}/clear", {})
    session.type_text(css, f"{value}\ue004")


def check_grid(session, book):
    """The header selects in view show the detected titles, and the rows in view are shaded
    exactly where the skip counts drop them (once the rows' colour transitions have run)."""
    n = len(book.rows)
    seen = {}

    def shown_right():
        shown = session.run(GRID_SHOWN)
        seen["heads"] = {h["key"]: h["text"] for h in shown["heads"]}
        seen["dropped"] = {round(r["top"] / r["height"]): r["background"] == DROPPED for r in shown["rows"]}
        seen["expected"] = {i: i < book.before or i >= n - book.after for i in seen["dropped"]}
        return (seen["heads"] and all(text == book.titles[k] for k, text in seen["heads"].items())
                and seen["dropped"] and seen["dropped"] == seen["expected"])

    wait_for(shown_right, 5, lambda: f"{book.file_name}: header selects show {seen.get('heads')}; "
                                     f"shaded rows {seen.get('dropped')}, expected {seen.get('expected')}")


def check_fields_at_least_size(session, book, artifacts, shot):
    """At the window's minimum size every parameter control is wide enough to use and its
    label is whole and beside or above it; then back to the size before."""
    before = session.rect()
    inner_before = session.run("return [innerWidth, innerHeight]")
    session.set_rect(width=MIN_WINDOW[0], height=MIN_WINDOW[1])
    seen = {}

    def usable():
        seen["fields"] = session.run(FIELDS_SHOWN)
        return seen["fields"] and all(f["width"] >= MIN_CONTROL_WIDTH and f["labelFits"]
                                      for f in seen["fields"])

    try:
        wait_for(lambda: session.run("return [innerWidth, innerHeight]") == list(MIN_WINDOW), 5,
                 lambda: f"the window at {MIN_WINDOW}: {session.run('return [innerWidth, innerHeight]')}")
        screenshot(session, artifacts, shot + "-small")
        wait_for(usable, 5, lambda: f"{book.file_name}: the parameter fields at {MIN_WINDOW}: {seen.get('fields')}")
    finally:
        session.set_rect(width=before["width"], height=before["height"])
    # The clicks that follow aim at the page laid out at its own size again.
    wait_for(lambda: session.run("return [innerWidth, innerHeight]") == inner_before, 5,
             lambda: f"the window back at {inner_before}: {session.run('return [innerWidth, innerHeight]')}")
    paint(session)


def map_book(session, style, path, book, rows, markers=None, artifacts=None, shot=None, look_at=None,
             not_used_first=False):
    """Opens the mapping page of `book` from the file list (which must pass `markers` when
    given), checks what the detection gave (not before the time `look_at` when given), makes
    the user's changes and confirms; back on the file list with one more marker. Returns the
    rows and the markers it came back with. With `not_used_first`, the first column is set
    to "不适用" and back before the changes, as a user who does not rest the pointer does."""
    row = row_of(rows, os.path.basename(path))
    if kind_of(session, row) != book.kind:
        choose_kind(session, row, book.kind)
    session.click(f'.option-page [data-row="{row}"] [data-test="map"]')
    wait_for(lambda: route(session)[0] == lb.ROUTES[book.kind], 10, f"the mapping page of {book.kind}")
    _path, query = route(session)
    for key, value in (("filePath", path), ("sheetName", book.sheet), ("sheetType", book.kind), ("selectType", style)):
        check(query.get(key) == [value], f"{book.file_name}: mapping page query {key} = {query.get(key)}")
    readyed = query.get("readyed")
    check(markers is None or readyed == markers, f"{book.file_name}: readyed {readyed}, expected {markers}")
    wait_for(lambda: (seam(session) or {"loading": True})["loading"] is False, 30,
             lambda: f"{book.file_name}: the page to load (seam {seam(session)}, toasts {session.run(TOASTS)})")
    if look_at:
        time.sleep(max(0, look_at - time.time()))
    state = seam(session)
    check(state["rows"] == len(book.rows), f"{book.file_name}: {state['rows']} grid rows, expected {len(book.rows)}")
    check(state["titles"] == book.titles, f"{book.file_name}: detected titles {state['titles']}\n expected {book.titles}")
    got = {k: state["clearing"][k] for k in ("before_num", "after_num")}
    check(got == {"before_num": book.before, "after_num": book.after}, f"{book.file_name}: skip counts {got}")
    if book.year is not None:
        check(state["clearing"]["year"] == book.year, f"{book.file_name}: year {state['clearing']['year']}")
    check_grid(session, book)
    if artifacts:
        screenshot(session, artifacts, shot)
        check_fields_at_least_size(session, book, artifacts, shot)
    if not_used_first:
        # The list opened at once and its tooltip's delay over: the tooltip must not lie over
        # "不适用" at the top of the list and take its click.
        choose_header(session, 0, NOT_USED, dwell=TOOLTIP_DELAY + 0.7, artifacts=artifacts,
                      shot=shot and shot + "-list")
        choose_header(session, 0, book.titles[0])
    for key, title in book.changes.items():
        choose_header(session, key, title)
    for field, value in book.fields.items():
        (type_number if field == "year" else type_text)(session, field, value)
        wait_for(lambda: seam(session)["clearing"][field] == value, 5,
                 lambda: f"{book.file_name}: {field} to become {value} ({seam(session)['clearing']})")
    if book.checkbox:
        session.click('.mapping-page [data-test="custom-direction"]')
    session.click('.mapping-page button[data-test="confirm"]')
    wait_for(lambda: route(session)[0] == "/option", 20,
             lambda: f"{book.file_name}: 确定 to lead back to the file list (toasts {session.run(TOASTS)})")
    _path, query = route(session)
    check(query.get("backOk") == readyed + ["1"], f"{book.file_name}: backOk {query.get('backOk')} after {readyed}")
    for key, value in (("selectType", style), ("filePath", path), ("inits", "0")):
        check(query.get(key) == [value], f"{book.file_name}: file list query {key} = {query.get(key)}")
    return list_rows(session, len(rows)), query["backOk"]


def test_each_kind(session, style, folder, books, artifacts):
    rows = open_file_list(session, style, folder, len(books))
    markers = ["0"]
    mapped = [(p, b) for p, b in books.items() if b.file_name != "序时账-2.xlsx"]
    for path, book in mapped:
        started = time.time()
        rows, markers = map_book(session, style, path, book, rows, markers, artifacts,
                                 "mapping-" + lb.ROUTES[book.kind].strip("/"), not_used_first=True)
        check(markers[-1] == "1", f"came back with {markers}")
        # The cleaning of these few rows ends at once: ableOK takes its marker away.
        wait_for(lambda: output_usable(session), 20,
                 lambda: f"the output button usable after {book.kind} (footer {session.run(FOOTER)}, "
                         f"overlays {session.run(OVERLAYS)}, toasts {session.run(TOASTS)})")
        markers = markers[:-1]  # ableOK took the last "1" away
        print(f"ok   {book.kind} ({time.time() - started:.1f} s)")
    screenshot(session, artifacts, "mapping-back-to-list")
    check(output_usable(session), f"the output button after the screenshot: {session.run(FOOTER)}")


def test_left_read(session, style, folder, big_rows=500_000):
    """A large journal's page opened and left at once, then a small journal's page: once the
    large read must be over (twice its time as measured on a first visit), the page still
    shows the small workbook's rows and "确定" sends those. The keywords are typed key by key."""
    os.makedirs(folder, exist_ok=True)
    big = os.path.join(folder, "序时账-大.xlsx")
    subprocess.run([sys.executable, MAKE_JOURNAL, big, str(big_rows)], check=True)
    small_book = next(b for b in lb.books(style) if b.file_name == "序时账-2.xlsx")
    small_book = dataclasses.replace(small_book, fields={"keywords": "ab cd"})
    small = lb.write_book(small_book, folder)
    rows = open_file_list(session, style, folder, 2)
    big_row = row_of(rows, os.path.basename(big))
    for path in (big, small):
        choose_kind(session, row_of(rows, os.path.basename(path)), lb.JOURNAL)

    def open_big():
        session.click(f'.option-page [data-row="{big_row}"] [data-test="map"]')
        wait_for(lambda: route(session)[0] == lb.ROUTES[lb.JOURNAL], 10, "the large journal's mapping page")

    def leave():
        session.click('.mapping-page button[data-test="cancel"]')
        wait_box(session, "the question before leaving the page")
        click_box_button(session, "确定")
        wait_for(lambda: route(session)[0] == "/option", 10, "取消 to lead back to the file list")
        return list_rows(session, 2)

    started = time.time()
    open_big()
    wait_for(lambda: (seam(session) or {"loading": True})["loading"] is False, 120,
             lambda: f"the large journal's rows (seam {seam(session)}, toasts {session.run(TOASTS)})")
    read_time = time.time() - started
    check(seam(session)["rows"] == big_rows + 1, f"the large journal shows {seam(session)['rows']} rows")
    check(read_time > 1, f"the large journal was read in {read_time:.1f} s: too fast to overlap the next page")
    leave()
    session.run(RECORD_CLEANINGS)
    left = time.time()
    open_big()
    rows = leave()
    back = time.time() - left
    map_book(session, style, small, small_book, rows, look_at=left + 2 * read_time)
    sent = session.run("return window.__e2eCleanings")
    expected = {"cmd": "cleaning_chronological", "rows": len(small_book.rows), "filePath": small, "keywords": "ab cd"}
    check(sent == [expected], f"确定 sent {sent}, expected {[expected]}")
    wait_for(lambda: output_usable(session), 20, lambda: f"the output button usable (footer {session.run(FOOTER)})")
    print(f"ok   a page left during a {read_time:.1f} s read, back on the file list after {back:.1f} s")


class PatientSession(Session):
    """Clicks again, for up to two seconds, while something passing (a popper still moving
    into place, a tooltip, a toast fading, a cell's stand-in swapped for the real select)
    keeps the click from landing, as a user would. A selector is looked up again each time."""

    PASSING = ("element click intercepted", "element not interactable", "stale element reference")

    def click(self, target):
        deadline = time.time() + 4
        while True:
            try:
                return super().click(target)
            except WebDriverError as e:
                if not any(p in str(e) for p in self.PASSING):
                    raise
                if time.time() > deadline:
                    raise WebDriverError(f"{e}; over its middle: {self.covering(target)}") from None
            # The pointer goes to the window's corner: a tooltip of the control it rested on
            # stays while the pointer is over the control or the tooltip itself.
            self.pointer({"type": "pointerMove", "duration": 0, "origin": "viewport", "x": 1, "y": 1})
            time.sleep(0.3)


    def covering(self, target):
        """What lies over the middle of the target, for the failure's message."""
        try:
            element = target if isinstance(target, dict) else {ELEMENT: self.find(target)}
            return self.run("const e = arguments[0], r = e.getBoundingClientRect();"
                            "const x = r.left + r.width / 2, y = r.top + r.height / 2, hit = document.elementFromPoint(x, y);"
                            "return { x, y, width: r.width, height: r.height, element: e.outerHTML.slice(0, 120),"
                            " hit: hit ? hit.outerHTML.slice(0, 200) : null,"
                            " popper: hit?.closest('.el-popper')?.textContent.slice(0, 80) ?? null };", element)
        except WebDriverError as e:
            return f"(not known: {e})"


class Program:
    """The program under a display and WebKitWebDriver of its own, with its own home and
    temporary folders under `root` and a version server that nobody answers; a context
    manager. `display` is None when no X display could be started."""

    def __init__(self, bin_dir, width=1200, height=800):
        self.binary = os.path.join(bin_dir, "varnetta")
        self.size = (width, height)
        self.display = self.driver = self.session = self.root = None

    def __enter__(self):
        self.display = Display()
        if not self.display.name:
            return self
        self.root = temp_root()
        env = isolated_env(self.display.name, self.root)
        env["VARNETTA_VERSION_URL"] = f"http://127.0.0.1:{free_port()}/version"
        self.env = env
        self.driver = Driver(env)
        self.session = PatientSession(self.driver, self.binary)
        self.session.set_rect(width=self.size[0], height=self.size[1])
        return self

    def close_window(self):
        if self.session:
            self.session.delete()
            self.session = None
        if self.driver:
            self.driver.close()
            self.driver = None

    def __exit__(self, *exc):
        self.close_window()
        self.display.close()
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)


def run_test(bin_dir, body, artifacts):
    """Runs `body(program)` as one end-to-end test: 0 when it passes, 1 when it fails (with
    a screenshot in `artifacts` and the page's state), 77 (skipped) only when no X display
    can be started."""
    for tool in ("WebKitWebDriver", "xdotool"):
        if not shutil.which(tool):
            print(f"FAILED: {tool} is not installed (scripts/install-deps installs it)")
            return 1
    try:
        with Program(bin_dir) as program:
            if not program.session:
                print("SKIPPED: no X display could be started (Xvfb missing or failing)")
                return SKIP
            try:
                body(program)
            except (AssertionError, WebDriverError):
                report_failure(program.session, artifacts)
                raise
            return 0
    except (AssertionError, WebDriverError) as e:
        traceback.print_exc(limit=-4)
        print(f"FAILED: {e}")
        return 1


def main():
    bin_dir, artifacts = sys.argv[1:3]

    def body(program):
        style = lb.STYLES[0]
        folder = os.path.join(program.root, "账套")
        test_each_kind(program.session, style, folder, lb.write_books(style, folder), artifacts)
        test_left_read(program.session, style, os.path.join(program.root, "大小序时账"))

    return run_test(bin_dir, body, artifacts)


if __name__ == "__main__":
    sys.exit(main())
