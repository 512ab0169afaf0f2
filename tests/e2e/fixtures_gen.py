"""Source workbooks for the end-to-end tests and the page benchmarks, written on the fly.

.xlsx files come from python3-openpyxl; .xls files are written record by record with the
compound-file and BIFF8 pieces of tests/fixtures/xls/make_fixtures.py (no office suite
needed, so a folder of hundreds of workbooks takes a few seconds).

A sheet is given as (name, rows); a row is a list of cells: None, bool, int, float or str.
"""
import os
import struct
import sys

import openpyxl

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "xls"))
from make_fixtures import EOF_RECORD, bof, cell, compound_file, record, wide  # noqa: E402

JOURNAL_HEADER = ["日期", "凭证字号", "摘要", "科目编码", "科目名称", "借方金额", "贷方金额"]


def journal_rows(count, seed=0):
    """A small journal: a header and `count` lines."""
    rows = [list(JOURNAL_HEADER)]
    for i in range(count):
        amount = round(100 + (i * 37 + seed * 11) % 9000 + 0.25, 2)
        debit = i % 2 == 0
        rows.append([f"2023-01-{i % 28 + 1:02d}", f"记-{i // 2 + 1:04d}", f"摘要{i}", "1002.01", "银行存款-工商银行",
                     amount if debit else None, None if debit else amount])
    return rows


def write_xlsx(path, sheets, hidden_first=False):
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for name, rows in sheets:
        ws = wb.create_sheet(name)
        for row in rows:
            ws.append(row)
    if hidden_first and len(wb.worksheets) > 1:
        wb.worksheets[0].sheet_state = "hidden"
    wb.save(path)


def _xls_cell(row, col, value):
    if value is None:
        return b""
    if isinstance(value, bool):
        return cell(0x0205, row, col, 0, struct.pack("<BB", int(value), 0))
    if isinstance(value, (int, float)):
        return cell(0x0203, row, col, 0, struct.pack("<d", float(value)))
    return cell(0x0204, row, col, 0, wide(str(value)))


def xls_bytes(sheets):
    """A BIFF8 workbook stream (globals, then one substream per sheet) in a compound file."""
    globals_head = bof(0x0005) + record(0x0042, struct.pack("<H", 1200))  # CODEPAGE: UTF-16
    bodies = [bof(0x0010) + b"".join(_xls_cell(r, c, v) for r, row in enumerate(rows) for c, v in enumerate(row))
              + EOF_RECORD for _, rows in sheets]
    boundsheet = lambda offset, name: record(0x0085, struct.pack("<IBB", offset, 0, 0) + wide(name, 1))
    offset = len(globals_head) + sum(len(boundsheet(0, name)) for name, _ in sheets) + len(EOF_RECORD)
    sheet_records = b""
    for (name, _), body in zip(sheets, bodies):
        sheet_records += boundsheet(offset, name)
        offset += len(body)
    return compound_file("Workbook", globals_head + sheet_records + EOF_RECORD + b"".join(bodies))


def write_xls(path, sheets):
    with open(path, "wb") as f:
        f.write(xls_bytes(sheets))


def write_unreadable(path):
    """A file that carries a workbook's extension but is none (damaged, or something else renamed)."""
    with open(path, "wb") as f:
        f.write(b"PK\x03\x04 this is not a workbook" if path.endswith(".xlsx") else b"\xd0\xcf\x11\xe0 broken")


def listing_folder(folder):
    """A folder as users fill it: workbooks of both formats with Chinese and hidden first
    sheets, and files that are not listed (another extension, an upper-case one, a workbook
    in a subfolder, a folder named like a workbook). Returns the (path, first sheet name)
    pairs the listing must show, in no particular order."""
    os.makedirs(folder, exist_ok=True)
    listed = []

    def add(name, sheets, writer=write_xlsx, **kw):
        path = os.path.join(folder, name)
        writer(path, sheets, **kw)
        listed.append((path, sheets[0][0]))

    add("科目余额表2023.xlsx", [("余额表", [["科目编码", "科目名称", "期初余额"], ["1001", "库存现金", 100.5]])])
    add("序时账.xlsx", [("序时账", journal_rows(20)), ("说明", [["导出"]])])
    add("hidden-first.xlsx", [("隐藏的表", [["x"]]), ("Sheet2", [["y"]])], hidden_first=True)
    add("辅助明细账.xls", [("明细", journal_rows(10, seed=3)), ("第二页", [[1]])], writer=write_xls)
    add("aux.backup.xls", [("Sheet1", [["科目", 1.5, True]])], writer=write_xls)
    # Same stem, both formats: both are listed.
    add("pair.xls", [("旧格式", [["a"]])], writer=write_xls)
    add("pair.xlsx", [("新格式", [["b"]])])

    write_xlsx(os.path.join(folder, "UPPER.XLSX"), [("不列出", [["z"]])])
    with open(os.path.join(folder, "notes.csv"), "w", encoding="utf-8") as f:
        f.write("科目,金额\n1001,1\n")
    with open(os.path.join(folder, "readme.txt"), "w", encoding="utf-8") as f:
        f.write("not a workbook\n")
    os.makedirs(os.path.join(folder, "sub"), exist_ok=True)
    write_xlsx(os.path.join(folder, "sub", "inner.xlsx"), [("子文件夹", [["w"]])])
    os.makedirs(os.path.join(folder, "looks-like.xlsx"), exist_ok=True)
    return listed


def many_workbooks(folder, count, rows=30):
    """`count` small workbooks, every fifth one .xls; returns the listed pairs."""
    os.makedirs(folder, exist_ok=True)
    listed = []
    for i in range(count):
        sheet = f"账表{i:03d}"
        sheets = [(sheet, journal_rows(rows, seed=i))]
        if i % 5 == 4:
            path = os.path.join(folder, f"workbook-{i:03d}.xls")
            write_xls(path, sheets)
        else:
            path = os.path.join(folder, f"workbook-{i:03d}.xlsx")
            write_xlsx(path, sheets)
        listed.append((path, sheet))
    return listed
