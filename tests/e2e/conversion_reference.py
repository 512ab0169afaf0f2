"""The same conversion as a user makes it in the window, through the command harness
instead: list the folder, read each book as its kind, send the rows back to the kind's
cleaning with the columns, options and appended cells the mapping page sends (taken from
the book's description in ledger_books), then generate the output. And a checker that
compares two sets of output workbooks cell by cell, the folder named inside the lookup
formulas aside."""
import json
import os
import queue
import re
import subprocess
import threading
import time

import openpyxl

from ledger_books import AUXILIARY, BALANCE, DETAIL, JOURNAL, OPTIONS

CLEANING = {BALANCE: ("cleaning_balance", "cleaned_balance", "balance_error"),
            JOURNAL: ("cleaning_chronological", "cleaned_chronological", "chronological_error"),
            AUXILIARY: ("cleaning_auxiliary", "cleaned_auxiliary", "auxiliary_error"),
            DETAIL: ("cleaning_subsidiary", "cleaned_subsidiary", "subsidiary_error")}
DATA_EVENT = {BALANCE: "balance_data", JOURNAL: "voucher_data", AUXILIARY: "auxiliary_data", DETAIL: "subsidiary_data"}
DIRECTIONS = dict(zip("123456789", "借贷贷贷借贷借贷借"))  # the direction table's defaults
FINISH = ("change_finish", "warring_finish", "write_error")


class Harness:
    """varnetta-harness driven line by line: each invocation is written when the test
    wants it, so a later one can wait for the events of an earlier one."""

    def __init__(self, binary, tmp):
        env = dict(os.environ, TMPDIR=tmp, VARNETTA_HELP_VIEWER="/bin/true",
                   VARNETTA_VERSION_URL="http://127.0.0.1:9/version/update/latest")
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.lines = queue.Queue()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def send(self, cmd, args):
        self.next_id += 1
        text = json.dumps({"id": self.next_id, "cmd": cmd, "args": args}, ensure_ascii=False)
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()
        return self.next_id

    def wait(self, predicate, seconds, what):
        """The first message (answer or event) for which `predicate` holds; answers that
        are errors end the wait with an error."""
        deadline = time.time() + seconds
        while True:
            try:
                message = self.lines.get(timeout=max(0.0, deadline - time.time()))
            except queue.Empty:
                raise AssertionError(f"harness: timed out waiting for {what}") from None
            if message is None:
                raise AssertionError(f"harness ended while waiting for {what}")
            if "error" in message:
                raise AssertionError(f"harness: invocation {message['id']} refused: {message['error']}")
            if predicate(message):
                return message

    def event(self, names, seconds, what=None):
        message = self.wait(lambda m: m.get("event") in names, seconds, what or " or ".join(names))
        return message["event"], message["payload"]

    def close(self):
        if self.proc.stdin:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def js_text(value):
    """A cell as the page's template strings write it."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def _column(key, title, label):
    return {"background": "#efefef", "dataKey": key, "title": title, "label": label, "width": 160, "padding": 0,
            "repeat": False}


def _label(book, style, title):
    # The detection's own badges where they differ from the option list's.
    if title == "记账时间" or (book.kind == DETAIL and title in ("会计年", "会计月")):
        return "必选"
    return dict(OPTIONS[book.kind][style]).get(title, "")


def page_cleaning(book, style, rows, path):
    """The cleaning command and arguments the mapping page sends for `book` read as `rows`."""
    titles = book.final_titles()
    if len(titles) != len(rows[0]):
        raise AssertionError(f"{book.file_name}: {len(titles)} titles for {len(rows[0])} columns")
    columns = [_column(i, t, _label(book, style, t)) for i, t in enumerate(titles)]
    extra = [[] for _ in rows]

    def append(title, label, cells):
        columns.append(_column(len(columns) + 1, title, label))
        for row_extra, cell in zip(extra, cells):
            row_extra.append(cell)

    clearing = {"year": book.cleaning_year(), "account_num": book.fields.get("account_num", "1000"),
                "account_name": book.fields.get("account_name", "客商辅助"), "before_num": book.before,
                "after_num": book.after, "column_name": "", "keywords": ""}
    if book.kind == BALANCE and "借贷方向" not in titles:
        if not book.checkbox:
            raise AssertionError(f"{book.file_name}: no direction column and the direction table not ticked")
        code = titles.index("科目编号")

        def direction(row):
            text = "" if row[code] is None else js_text(row[code])
            return DIRECTIONS.get(text[:1], "")

        append("借贷方向", "必选", [direction(r) for r in rows])
    if book.kind == AUXILIARY:
        append("核算项目类型编号", "必选", [clearing["account_num"]] * len(rows))
        append("核算项目类型名称", "必选", [clearing["account_name"]] * len(rows))
    if book.kind in (JOURNAL, DETAIL):
        year = str(clearing["year"])
        kept = range(book.before, len(rows) - book.after)
        if "记账时间" in titles:
            date = titles.index("记账时间")
            if "会计年" not in titles:
                append("会计年", "有则选", [year] * len(rows))
            if "会计月" not in titles:
                months = []
                for i, row in enumerate(rows):
                    found = re.search(r"\d{4}[-/]?(\d{2})[-/]?\d{2}", js_text(row[date])) if i in kept else None
                    if i in kept and not found:
                        raise AssertionError(f"{book.file_name}: row {i} has no date the page accepts: {row[date]!r}")
                    months.append(found.group(1) if found else None)
                append("会计月", "有则选", months)
        elif "会计月" in titles:
            month = titles.index("会计月")
            day = titles.index("会计日") if "会计日" in titles else None
            had_year = "会计年" in titles

            def date_text(row):
                y = year if not had_year else js_text(row[titles.index("会计年")])
                return f"{y}-{js_text(row[month])}-{'28' if day is None else js_text(row[day])}"

            if not had_year:
                append("会计年", "有则选", [year] * len(rows))
            append("记账时间", "有则选", [date_text(r) for r in rows])
        else:
            raise AssertionError(f"{book.file_name}: neither 记账时间 nor 会计月 mapped")
        if book.kind == DETAIL:
            append("核算项目类型编号", "必选", [clearing["account_num"]] * len(rows))
            append("核算项目类型名称", "必选", [clearing["account_name"]] * len(rows))
        if "凭证种类" not in titles:
            append("凭证种类", "有则选", ["记账凭证"] * len(rows))
    data = [list(row) + cells for row, cells in zip(rows, extra)]
    command = CLEANING[book.kind][0]
    args = {"data": data, "columns": columns, "clearing": clearing, "selectType": style}
    if book.kind != BALANCE:
        args["filePath"] = path
    return command, args


def reference_conversion(harness, style, folder, books, output_path, tmp, seconds=120):
    """Converts the books of `folder` ({path: book}) through the harness binary into
    `output_path`; returns the finish event (name, text)."""
    h = Harness(harness, tmp)
    try:
        h.send("get_file_info", {"folderPath": folder})
        answer = h.wait(lambda m: m.get("id") == 1, seconds, "the folder listing")
        code, listed, message = answer["ok"]
        if code != 200 or sorted(e["file_path"] for e in listed) != sorted(books):
            raise AssertionError(f"listing of {folder}: {answer}")
        sheets = {e["file_path"]: e["sheet_name"] for e in listed}
        cleanings = []
        # One read at a time: the data events do not say which file they come from.
        for path, book in books.items():
            h.send("read_excel_file", {"path": path, "sheet": sheets[path], "sheetType": book.kind})
            name, rows = h.event((DATA_EVENT[book.kind], "read_excel_error"), seconds, f"the rows of {path}")
            if name == "read_excel_error":
                raise AssertionError(f"reading {path}: {rows}")
            cleanings.append(page_cleaning(book, style, rows, path))
        for command, args in cleanings:
            h.send(command, args)
        ends = {e for kind in CLEANING.values() for e in kind[1:]}
        for _ in cleanings:
            name, text = h.event(ends, seconds, "the cleanings to end")
            if name.endswith("_error"):
                raise AssertionError(f"{name}: {text}")
        h.send("save_excel_file", {"selectType": style, "filePath": output_path})
        return h.event(FINISH, seconds, "the output run to finish")
    finally:
        h.close()


def output_files(folder, stem):
    """The numbered output workbooks of `stem` in `folder`, in number order."""
    found = [n for n in os.listdir(folder) if re.fullmatch(re.escape(stem) + r"-\d+\.xlsx", n)]
    return sorted(found, key=lambda n: int(n[len(stem) + 1:-5]))


def _values(path, folder):
    wb = openpyxl.load_workbook(path)
    out = {}
    for ws in wb.worksheets:
        rows = []
        for row in ws.iter_rows(values_only=True):
            rows.append(tuple(v.replace(folder, "<folder>") if isinstance(v, str) and v.startswith("=") else v
                              for v in row))
        while rows and all(v is None for v in rows[-1]):
            rows.pop()
        out[ws.title] = rows
    return out


def summary(folder, stem):
    """{file: {sheet: (data rows, sum of the numbers in the data rows)}}: rows from 5 on."""
    out = {}
    for name in output_files(folder, stem):
        sheets = _values(os.path.join(folder, name), folder)
        out[name] = {s: (len(rows[4:]), round(sum(v for r in rows[4:] for v in r
                                                  if isinstance(v, (int, float)) and not isinstance(v, bool)), 2))
                     for s, rows in sheets.items()}
    return out


def compare_outputs(folder_a, folder_b, stem, limit=20):
    """The differences between the output workbooks of `stem` in two folders: file names,
    sheet names and order, row counts and every cell value; a formula's text is compared
    with its own folder replaced. An empty list when they agree."""
    diffs = []
    files_a, files_b = output_files(folder_a, stem), output_files(folder_b, stem)
    if files_a != files_b:
        return [f"output files {files_a} != {files_b}"]
    if not files_a:
        return [f"no output files {stem}-N.xlsx in {folder_a}"]
    for name in files_a:
        a = _values(os.path.join(folder_a, name), folder_a)
        b = _values(os.path.join(folder_b, name), folder_b)
        if list(a) != list(b):
            diffs.append(f"{name}: sheets {list(a)} != {list(b)}")
            continue
        for sheet in a:
            ra, rb = a[sheet], b[sheet]
            if len(ra) != len(rb):
                diffs.append(f"{name} {sheet}: {len(ra)} rows != {len(rb)} rows")
            for r, (row_a, row_b) in enumerate(zip(ra, rb), start=1):
                for c in range(max(len(row_a), len(row_b))):
                    va = row_a[c] if c < len(row_a) else None
                    vb = row_b[c] if c < len(row_b) else None
                    if va != vb:
                        diffs.append(f"{name} {sheet}!{openpyxl.utils.get_column_letter(c + 1)}{r}: {va!r} != {vb!r}")
                        if len(diffs) >= limit:
                            return diffs
    return diffs
