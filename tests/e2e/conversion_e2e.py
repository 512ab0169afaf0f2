#!/usr/bin/env python3
"""Whole conversions through the real window under Xvfb, one for each balance style, with
all four kinds (two journal workbooks under the first style): from the style and folder
page through the file list and every mapping page, with real clicks, to the save dialog
(answered by key presses) and the finish box. The output workbooks must equal, cell by
cell, those of the same conversion through the command harness. Saves a screenshot of the
file list before the output and of each finish box.

usage: conversion_e2e.py <bin dir> <artifact dir> [style number 1-3 ...]
Exits 77 (skipped) only when no X display can be started."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import conversion_reference as ref  # noqa: E402
import ledger_books as lb  # noqa: E402
from mapping_e2e import TOASTS, map_book, open_file_list, output_usable, run_test  # noqa: E402
from option_e2e import FOOTER, OVERLAYS, Dialogs, click_box_button, message_box  # noqa: E402
from webdriver import check, route, screenshot, wait_for  # noqa: E402

STEM = "output"  # typed into the save dialog by key presses: ASCII only
FINISHED = "文件转换完成"


def convert_in_window(session, display, style, folder, books, out, artifacts, n):
    rows = open_file_list(session, style, folder, len(books))
    for path, book in books.items():
        rows, _markers = map_book(session, style, path, book, rows)
    wait_for(lambda: output_usable(session), 60,
             lambda: f"the output button usable once every cleaning ended (footer {session.run(FOOTER)}, "
                     f"toasts {session.run(TOASTS)})")
    screenshot(session, artifacts, f"conversion-{n}-list")
    dialogs = Dialogs(display)
    session.click('button[data-test="generate"]')
    dialogs.answer("save dialog", "Return", text=os.path.join(out, STEM + ".xlsx"))
    wait_for(lambda: (message_box(session) or {}).get("title") in (FINISHED, "警告！有错误", "发生错误！"), 60,
             lambda: f"the finish box (overlays {session.run(OVERLAYS)}, box {message_box(session)})")
    box = message_box(session)
    check(box["title"] == FINISHED and box["message"] == f"生成前端数据完成，文件储存在：{STEM}-*.xlsx。确定关闭程序？"
          and box["buttons"][-2:] in (["取消", "确定"], ["确定", "取消"]), f"finish box {box}")
    screenshot(session, artifacts, f"conversion-{n}-finish")
    click_box_button(session, "取消")
    wait_for(lambda: not session.run(OVERLAYS) and session.run(FOOTER)["progress"] == 0, 10,
             lambda: f"the file list idle after 取消 (footer {session.run(FOOTER)}, overlays {session.run(OVERLAYS)})")
    session.click('button[data-test="back"]')
    wait_for(lambda: route(session)[0] == "/home", 10, "返回 to lead to the style and folder page")


def test_style(session, display, root, style, n, harness, artifacts):
    started = time.time()
    folder = os.path.join(root, f"账套{n}")
    books = lb.write_books(style, folder)
    expected = os.path.join(root, f"reference{n}")
    os.makedirs(expected)
    finish = ref.reference_conversion(harness, style, folder, books, os.path.join(expected, STEM + ".xlsx"), root)
    check(finish[0] == "change_finish", f"the reference conversion ended with {finish}")
    out = os.path.join(root, f"out{n}")
    os.makedirs(out)
    convert_in_window(session, display, style, folder, books, out, artifacts, n)
    diffs = ref.compare_outputs(expected, out, STEM)
    check(not diffs, "the window's output differs from the harness's:\n  " + "\n  ".join(diffs))
    print(f"ok   {style}: {ref.summary(out, STEM)} ({time.time() - started:.1f} s)")


def main():
    bin_dir, artifacts = sys.argv[1:3]
    chosen = [int(a) for a in sys.argv[3:]] or [1, 2, 3]
    harness = os.path.join(bin_dir, "varnetta-harness")

    def body(program):
        for n in chosen:
            test_style(program.session, program.display.name, program.root, lb.STYLES[n - 1], n, harness,
                       artifacts)

    return run_test(bin_dir, body, artifacts)


if __name__ == "__main__":
    sys.exit(main())
