#!/usr/bin/env python3
"""The first two pages of the real program under Xvfb, driven by WebKitWebDriver with
real clicks: the start page's texts and its version check against a version server of
this test's own, the agreement leading to the style and folder page, that page's texts,
messages and folder dialog (answered by key presses), "确认" reaching the file list with
the expected query, and "取消" ending the program. Saves a screenshot of each page.

usage: page_flow_e2e.py <bin dir> <artifact dir>
Exits 77 (skipped) only when no X display can be started."""
import http.server
import json
import os
import shutil
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import (SKIP, Display, Driver, Session, WebDriverError, answer_dialog,  # noqa: E402
                       check, isolated_env, open_list, paint, pick_option, process_ended, program_pid, route,
                       screenshot, temp_root, wait_for)

START_TEXTS = [
    "Varnetta",
    "简介",
    "Varnetta，是基于Tavrolin手工账模板进行二次开发而来。用于无法使用Tavrolin取数工具进行数据采集和转化，"
    "而需要使用Tavrolin审计系统的情形。",
    "功能",
    "用于将Excel手工账、财务系统导出Excel文件（科目余额表、序时账、辅助科目余额表、辅助科目明细账）数据转换为"
    "Tavrolin审计系统所识别的前端数据，使Tavrolin审计系统能够导入财务数据，从而实现正常使用审计系统。",
    "声明",
    "一、 无害原则",
    "任何人不得使用该软件进行任何违反法律的行为，否则请自觉停止使用该软件。",
    "二、 免责原则",
    "该软件按“现状”授予许可。使用风险由您自行承担。作者不提供任何明示保证、保障或条件。 在您当地法律允许的范围内，"
    "作者排除有关适销性、针对特定目的的适用性和二次开发不侵权的默示保证。",
    "三、 无毒原则",
    "该软件完全无害且不含有任何有害代码，但不对任何第三方篡改版本作出保证，请知悉。",
    "四、 隐私原则",
    "该软件的所有发布版本不会收集用户隐私信息。",
    "同意声明",
    "确定",
]
UPDATE_LINK = "有新版本更新 "
CHECKING = "正在检查更新..."

STYLES = ["余额分借贷两列", "余额以借贷列反应方向", "余额以正负反应借贷方向"]
HOME_TEXTS = [
    "第一步：选择科目余额表样式（必选）",
    "请选择科目余额表样式",
    "样式说明",
    "第二步：选择需要转换的Excel文件所在文件夹（必选）",
    "...",
    "确认",
    "取消",
    "说明",
    "功能介绍：",
    "该软件是对不能进行Tavrolin直接取数的一种补救方法，将财务系统中导出的Excel文件转化为Tavrolin审计系统可识别的"
    "前端数据，免去手工粘贴，从而实现继续使用Tavrolin审计系统。",
    "使用方法：",
    "1、科目余额表要全科目级次(从一级到末级)；",
    "2、请确保文件格式为xls或xlsx，并删除各Excel文件中无用的Sheet或确保数据在第一个Sheet中；",
    " 3、将所有文件放入同一个文件夹中，并处于关闭状态； ",
    "4、第一步所选类型必须跟科目余额表余额方向类型匹配(**重点**)。",
    " 具体详情请参考：",
    "《使用说明》",
    "视频教程",
]
STYLE_TIP = "请根据科目余额表结构,选择对应的样式,选择错误将无法进行数据转换"
HOME_TOOLTIPS = [
    ('[data-test="style"]', STYLE_TIP),
    ('[data-test="style-help"]', STYLE_TIP),
    ('input[data-test="folder"]', "点击右边...，选择文件夹路径"),
    ('button[data-test="browse"]', "点击选择文件夹"),
]
MISSING_STYLE = "请选择科目余额表样式"
MISSING_FOLDER = "请选择文件所在文件夹"

# The texts of the elements that hold text directly, in document order, below `root`.
LEAF_TEXTS = r"""
const root = document.querySelector(arguments[0]);
if (!root) return null;
const out = [];
for (const e of root.querySelectorAll('*')) {
  if ([...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim())) out.push(e.textContent);
}
return out;
"""

START_STATE = r"""
const box = document.querySelector('[data-test="agree"] input');
const link = document.querySelector('[data-test="update"]');
return {
  shown: !!document.querySelector('.start-page'),
  status: document.querySelector('[data-test="status"]')?.textContent ?? null,
  boxDisabled: box ? box.disabled : null,
  ticked: box ? box.checked : null,
  confirmDisabled: document.querySelector('[data-test="confirm"]')?.disabled ?? null,
  link: link ? link.textContent : null,
};
"""


def subsequence(expected, texts):
    """The expected texts that are not found, in order, among `texts`."""
    at = 0
    for i, text in enumerate(expected):
        try:
            at = texts.index(text, at) + 1
        except ValueError:
            return expected[i:]
    return []


class VersionServer(http.server.ThreadingHTTPServer):
    """The version server: answers `data` with the version text set by the test and, while
    `hold` is set, keeps each request waiting until the test releases it."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), VersionAnswer)
        self.version = "0.1.9"
        self.hold = None
        self.requests = []
        self.received = threading.Event()
        self.url = f"http://127.0.0.1:{self.server_port}/version/update/latest"


class VersionAnswer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802
        server = self.server
        server.requests.append(self.path)
        server.received.set()
        if server.hold:
            server.hold.wait(10)
        body = json.dumps({"code": 200, "data": server.version, "message": "ok"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


# The statement's scroll area: whether there is more to see than it shows, whether its
# bar is shown without the pointer over it, and where the bar and the text lie.
STATEMENT_SCROLL = r"""
const area = document.querySelector('.start-page__body');
const wrap = area.querySelector('.el-scrollbar__wrap');
const bar = area.querySelector('.el-scrollbar__bar.is-vertical');
const thumb = bar && bar.querySelector('.el-scrollbar__thumb');
const seen = (e) => { const s = getComputedStyle(e); return s.display !== 'none' && s.visibility !== 'hidden' && Number(s.opacity) > 0; };
let textRight = 0;
const walker = document.createTreeWalker(area.querySelector('.el-scrollbar__view'), NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const range = document.createRange();
  range.selectNodeContents(node);
  for (const r of range.getClientRects()) textRight = Math.max(textRight, r.right);
}
const t = thumb ? thumb.getBoundingClientRect() : null;
return { more: wrap.scrollHeight > wrap.clientHeight, shown: !!thumb && seen(bar) && seen(thumb) && t.height > 0,
         barLeft: t ? t.left : null, textRight, width: innerWidth, height: innerHeight };
"""


def settled(session):
    """The start page's state once its version check has answered."""
    state = {}

    def done():
        state.update(session.run(START_STATE))
        return state["shown"] and state["status"] == "" and state["boxDisabled"] is False

    wait_for(done, 15, lambda: f"the version check to end (state: {state})")
    return state




def test_start_page(session, server, artifacts):
    # The program's own start: the check was sent as the page came up; a newer version.
    state = settled(session)
    check(state["link"] == UPDATE_LINK, f"a newer version shows no update link: {state}")
    check(not state["ticked"] and state["confirmDisabled"], f"the agreement is given before ticking: {state}")
    check(server.requests == ["/version/update/latest"], f"version requests at start: {server.requests}")
    texts = session.run(LEAF_TEXTS, ".start-page")
    missing = subsequence(START_TEXTS, texts)
    check(not missing, f"start page texts missing or out of order from {missing[:1]}; the page has {texts}")
    blinking = session.run(
        "return getComputedStyle(document.querySelector('[data-test=\"update\"]')).animationDuration")
    check(blinking == "1s", f"the update link does not blink once a second: {blinking!r}")
    # At the usual size the statement runs past the area: its bar shows that, with the
    # pointer nowhere near, and covers no text.
    scroll = session.run(STATEMENT_SCROLL)
    check(scroll["width"] == 800 and scroll["height"] == 650 and scroll["more"], f"the statement fits: {scroll}")
    check(scroll["shown"], f"nothing shows that the statement scrolls: {scroll}")
    check(scroll["barLeft"] >= scroll["textRight"], f"the scroll bar covers the statement's text: {scroll}")
    screenshot(session, artifacts, "flow-start")

    # Shown again, the page asks again. While the server keeps it waiting the agreement
    # cannot be given; the same version as the program's then shows no link.
    server.version = "0.1.9"
    server.hold = threading.Event()
    server.received.clear()
    try:
        session.run("location.hash = '#/home'")
        wait_for(lambda: session.run("return !!document.querySelector('.home-page')"), 10, "the style page")
        session.run("location.hash = '#/'")
        check(server.received.wait(10), "showing the start page again asked no version")
        # The request leaves as the page is built, perhaps before it is shown.
        wait_for(lambda: session.run(START_STATE)["status"] == CHECKING, 10,
                 lambda: f"the status {CHECKING!r} (state: {session.run(START_STATE)})")
        waiting = session.run(START_STATE)
        check(waiting["status"] == CHECKING and waiting["boxDisabled"] and waiting["confirmDisabled"]
              and waiting["link"] is None, f"while the check runs: {waiting}")
        session.click('[data-test="agree"]')
        check(not session.run(START_STATE)["ticked"], "the tick box could be ticked while the check ran")
    finally:
        server.hold.set()
    state = settled(session)
    check(state["link"] is None, f"the program's own version shows an update link: {state}")
    check(len(server.requests) == 2, f"one request per showing expected: {server.requests}")

    session.click('[data-test="agree"]')
    wait_for(lambda: session.run(START_STATE)["confirmDisabled"] is False, 5, "确定 enabled by the agreement")
    session.click('[data-test="agree"]')
    wait_for(lambda: session.run(START_STATE)["confirmDisabled"] is True, 5, "确定 disabled again by untick")
    session.click('[data-test="agree"]')
    session.click('button[data-test="confirm"]')
    wait_for(lambda: route(session)[0] == "/home", 10, "确定 to lead to the style page")
    check(route(session) == ("/home", {}), f"the style page was reached with {route(session)}")


def form_errors(session):
    return session.run("return [...document.querySelectorAll('.home-page .el-form-item__error')]"
                       ".map((e) => e.textContent.trim())")


def folder_value(session):
    return session.run("return document.querySelector('input[data-test=\"folder\"]').value")


def test_home_page(session, display, root, artifacts):
    wait_for(lambda: session.run(LEAF_TEXTS, ".home-page"), 10, "the style page to show")
    texts = session.run(LEAF_TEXTS, ".home-page")
    missing = subsequence(HOME_TEXTS, texts)
    check(not missing, f"style page texts missing or out of order from {missing[:1]}; the page has {texts}")
    placeholder = session.run("return document.querySelector('input[data-test=\"folder\"]').placeholder")
    check(placeholder == "输入或选择文件夹", f"folder placeholder {placeholder!r}")

    shown_tips = "return [...document.querySelectorAll('.el-popper[aria-hidden=\"false\"]')].map((e) => e.textContent)"
    for target, tip in HOME_TOOLTIPS:
        session.hover(target)
        wait_for(lambda: session.run(shown_tips) == [tip], 5,
                 lambda: f"the tooltip {tip!r} over {target} (shown: {session.run(shown_tips)})")
        session.hover(".home-page .el-divider")  # away, so the next tooltip is a new one
        wait_for(lambda: session.run(shown_tips) == [], 5, f"the tooltip {tip!r} to go")

    # Nothing chosen: both messages, and the page stays.
    session.click('button[data-test="confirm"]')
    wait_for(lambda: form_errors(session) == [MISSING_STYLE, MISSING_FOLDER], 5,
             lambda: f"both field messages (shown: {form_errors(session)})")
    check(route(session)[0] == "/home", "an empty form left the style page")
    screenshot(session, artifacts, "flow-home-messages")

    # The style, from the open select: its options in order; the second one is taken.
    shown = open_list(session, '[data-test="style"]')
    check(shown == STYLES, f"style options {shown}")
    pick_option(session, STYLES[1])
    wait_for(lambda: form_errors(session) == [MISSING_FOLDER], 5, "the style message to go once chosen")

    # The folder: a typed path, emptied by a cancelled dialog, then the dialog's folder.
    session.type_text('input[data-test="folder"]', "/typed/by-hand")
    check(folder_value(session) == "/typed/by-hand", f"typed folder reads {folder_value(session)!r}")

    def browse():
        session.click('button[data-test="browse"]')
        before = folder_value(session)
        wait_for(lambda: folder_value(session) != before, 30, "the dialog's answer to reach the field")
        return folder_value(session)

    cancelled = answer_dialog(display, "folder dialog", browse, "Escape")
    check(cancelled == "", f"a cancelled folder dialog left {cancelled!r}")
    data_folder = os.path.join(root, "xdg_data_home", "app.varnetta.desktop")
    chosen = answer_dialog(display, "folder dialog", browse, "Return")
    check(chosen == data_folder, f"the dialog's folder {chosen!r}, expected {data_folder!r}")
    wait_for(lambda: form_errors(session) == [], 5,
             lambda: f"no messages once filled (shown: {form_errors(session)})")
    screenshot(session, artifacts, "flow-home")

    session.click('button[data-test="confirm"]')
    wait_for(lambda: route(session)[0] == "/option", 10, "确认 to lead to the file list")
    path, query = route(session)
    expected = {"selectType": [STYLES[1]], "folderPath": [data_folder], "inits": ["1"], "backOk": ["0"]}
    check(query == expected, f"the file list was reached with {query}, expected {expected}")
    wait_for(lambda: session.run("return !document.querySelector('.home-page')"), 10, "the file list to show")
    screenshot(session, artifacts, "flow-option")


# Where the controls of a page lie, and how far the page reaches below the window's top.
CONTROLS = r"""
const boxes = [...document.querySelectorAll(arguments[0])].map((e) => {
  const r = e.getBoundingClientRect();
  return { text: e.textContent.trim(), right: r.right, bottom: r.bottom };
});
return { boxes, width: innerWidth, height: innerHeight, reach: document.documentElement.scrollHeight };
"""


def test_smallest_window(session):
    # At the smallest size the pages still fit the window: every control can be reached
    # without the page itself scrolling.
    pages = [("#/", ".start-page", ".page-footer label, .page-footer button", ["同意声明", "确定"]),
             ("#/home", ".home-page", ".home-page__form button, .home-page__buttons button",
              ["样式说明", "...", "确认", "取消"])]
    session.set_rect(width=600, height=490)
    try:
        wait_for(lambda: session.run("return innerWidth") == 600, 10, "the smallest window size")
        for address, page, controls, texts in pages:
            session.run("location.hash = arguments[0]", address)
            wait_for(lambda: session.run(f"return !!document.querySelector('{page}')"), 10, address)
            paint(session)
            laid = session.run(CONTROLS, controls)
            check([b["text"] for b in laid["boxes"]][:len(texts)] == texts, f"{address}: controls {laid}")
            cut = [b for b in laid["boxes"] if b["right"] > laid["width"] or b["bottom"] > laid["height"]]
            check(not cut and laid["reach"] <= laid["height"], f"{address} does not fit 600 x 490: {laid}")
    finally:
        session.set_rect(width=800, height=650)


def test_cancel_ends_program(session, driver):
    pid = program_pid(driver)
    session.run("location.hash = '#/home'")
    wait_for(lambda: session.run("return !!document.querySelector('button[data-test=\"cancel\"]')"), 10,
             "the style page")
    try:
        session.click('button[data-test="cancel"]')
    except WebDriverError:
        pass  # the program may end before the click is reported
    wait_for(lambda: process_ended(pid), 10, "取消 to end the program")


def main():
    bin_dir, artifacts = sys.argv[1:3]
    binary = os.path.join(bin_dir, "varnetta")
    if not shutil.which("WebKitWebDriver"):
        print("FAILED: WebKitWebDriver is not installed (scripts/install-deps installs webkit2gtk-driver)")
        return 1
    display = Display()
    if not display.name:
        print("SKIPPED: no X display could be started (Xvfb missing or failing)")
        return SKIP
    root = temp_root()
    server = VersionServer()
    server.version = "0.2.0"
    threading.Thread(target=server.serve_forever, daemon=True).start()
    driver = session = None
    try:
        env = isolated_env(display.name, root)
        env["VARNETTA_VERSION_URL"] = server.url
        driver = Driver(env)
        session = Session(driver, binary)
        steps = [
            ("start page", lambda: test_start_page(session, server, artifacts)),
            ("style and folder page", lambda: test_home_page(session, display.name, root, artifacts)),
            ("smallest window", lambda: test_smallest_window(session)),
            ("取消 ends the program", lambda: test_cancel_ends_program(session, driver)),
        ]
        for name, step in steps:
            started = time.time()
            step()
            print(f"ok   {name} ({time.time() - started:.1f} s)")
        return 0
    except (AssertionError, WebDriverError) as e:
        print(f"FAILED: {e}")
        return 1
    finally:
        if session:
            session.delete()
        if driver:
            driver.close()
        server.shutdown()
        server.server_close()
        display.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
