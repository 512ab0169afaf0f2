"""A whole conversion through the command harness, checked with openpyxl (a reader that is
not ours): source workbooks written by openpyxl, each read as its kind, its rows cleaned,
then save_excel_file, as the pages drive it. One harness process holds the stores, so it
is driven line by line, waiting for each event before the next step."""
import datetime
import json
import os
import subprocess
import tempfile
import unittest

import openpyxl

HARNESS = os.path.join(os.environ.get("VARNETTA_BIN", "build/bin"), "varnetta-harness")

SIGNED, DIRCOL, TWOCOL = "余额以正负反应借贷方向", "余额以借贷列反应方向", "余额分借贷两列"
AUX_ITEMS = ["科目编号", "核算项目类型编号", "核算项目类型名称", "核算项目编号", "核算项目名称"]

BALANCE = {
    SIGNED: (["科目编号", "科目名称", "借贷方向", "期初数", "借方发生额", "贷方发生额", "期末数"],
             [["1001", "库存现金", "借", 100, 100, 0, 200], ["1002", "银行存款", "借", 50, 50, 50, 50],
              ["2202", "应付账款", "贷", 0, 0, 50, 50]]),
    DIRCOL: (["科目编号", "科目名称", "借贷方向", "期初方向", "期初余额", "借方发生额", "贷方发生额", "期末方向", "期末余额"],
             [["1001", "库存现金", "借", "借", 100, 100, 0, "借", 200], ["1002", "银行存款", "借", "借", 50, 50, 50, "借", 50],
              ["2202", "应付账款", "贷", "贷", 0, 0, 50, "贷", 50]]),
    TWOCOL: (["科目编号", "科目名称", "借贷方向", "期初余额借方数", "期初余额贷方数", "借方发生额", "贷方发生额", "期末余额借方数",
              "期末余额贷方数"],
             [["1001", "库存现金", "借", 100, 0, 100, 0, 200, 0], ["1002", "银行存款", "借", 50, 0, 50, 50, 50, 0],
              ["2202", "应付账款", "贷", 0, 0, 0, 50, 0, 50]]),
}
AUXILIARY = {
    SIGNED: (AUX_ITEMS + ["期初数", "借方发生额", "贷方发生额", "期末数"], [["1122", "01", "客户", "C1", "客户甲", 10, 5, 0, 15]]),
    DIRCOL: (AUX_ITEMS + ["期初方向", "期初数", "借方发生额", "贷方发生额", "期末方向", "期末数"],
             [["1122", "01", "客户", "C1", "客户甲", "借", 10, 5, 0, "借", 15]]),
    TWOCOL: (AUX_ITEMS + ["期初借方", "期初贷方", "借方发生额", "贷方发生额", "期末借方", "期末贷方"],
             [["1122", "01", "客户", "C1", "客户甲", 10, 0, 5, 0, 15, 0]]),
}
# Cells of the first data row that carry a formula, by style, in the balance and the
# auxiliary balance sheet.
BALANCE_FORMULAS = {SIGNED: ["K5"], DIRCOL: ["I5", "N5", "O5"], TWOCOL: ["I5", "N5", "O5"]}
AUXILIARY_FORMULAS = {SIGNED: ["B5", "G5"], DIRCOL: ["B5", "G5", "H5", "I5", "N5", "O5"],
                      TWOCOL: ["B5", "G5", "J5", "O5"]}

JOURNAL_HEADER = ["记账时间", "会计年", "会计月", "凭证种类", "凭证编号", "业务说明", "科目编号", "借方发生额", "贷方发生额"]
DAY = datetime.datetime(2022, 1, 5)
# Two journal files; their vouchers interleave only by number.
JOURNALS = {
    "journal_b.xlsx": [[DAY, 2022, 1, "记", "0002", "付款", "2202", 50, 0], [DAY, 2022, 1, "记", "0002", "付款", "1002", 0, 50]],
    "journal_a.xlsx": [[DAY, 2022, 1, "记", "0001", "收款", "1001", 100, 0], [DAY, 2022, 1, "记", "0001", "收款", "6001", 0, 100]],
}
DETAIL_HEADER = ["记账时间", "会计年", "会计月", "凭证种类", "凭证编号", "业务说明", "科目编号", "核算项目类型编号", "核算项目类型名称",
                 "核算项目ID", "核算项目名称", "借方发生额", "贷方发生额"]
DETAIL = [
    [DAY, 2022, 1, "记", "0002", "付款", "1002", "01", "客户", "C1", "客户甲", 0, 50],  # journal line 2 of 0002
    [DAY, 2022, 1, "记", "0003", "付款", "1002", "01", "客户", "C1", "客户甲", 0, 50],  # no such voucher
    [DAY, 2022, 1, "记", "0001", "收款", "1001", "01", "客户", "C1", "客户甲", 100, 0],  # line 1 of 0001
]
CLEARING = {"year": 2022, "account_num": "", "account_name": "", "before_num": 1, "after_num": 0, "column_name": "",
            "keywords": ""}
KINDS = {  # kind -> (data event, cleaning command, finished event, error event)
    "科目余额表": ("balance_data", "cleaning_balance", "cleaned_balance", "balance_error"),
    "序时账": ("voucher_data", "cleaning_chronological", "cleaned_chronological", "chronological_error"),
    "辅助科目余额表": ("auxiliary_data", "cleaning_auxiliary", "cleaned_auxiliary", "auxiliary_error"),
    "辅助明细账": ("subsidiary_data", "cleaning_subsidiary", "cleaned_subsidiary", "subsidiary_error"),
}
DROPPED = "辅助明细账有凭证不在序时账中，已剔除，请核实源数据。"
FINISHES = ("change_finish", "warring_finish", "write_error")


class Harness:
    def __init__(self, tmp):
        env = dict(os.environ, TMPDIR=tmp, VARNETTA_HELP_VIEWER="/bin/true",
                   VARNETTA_VERSION_URL="http://127.0.0.1:9/version/update/latest")
        self.process = subprocess.Popen([HARNESS], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.next_id = 0
        self.events = []

    def send(self, cmd, args):
        line = json.dumps({"id": self.next_id, "cmd": cmd, "args": args}, ensure_ascii=False) + "\n"
        self.next_id += 1
        self.process.stdin.write(line.encode())
        self.process.stdin.flush()

    def wait_for(self, names):
        """Events up to and including the first one named in `names`."""
        seen = []
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise AssertionError("harness ended while waiting for %s; events: %s" % (names, seen))
            out = json.loads(line)
            if "error" in out:
                raise AssertionError("rejected: %s" % out)
            if "event" not in out:
                continue
            seen.append((out["event"], out["payload"]))
            self.events.append(seen[-1])
            if out["event"] in names:
                return seen

    def close(self):
        self.process.stdin.close()
        for line in self.process.stdout:
            out = json.loads(line)
            if "event" in out:
                self.events.append((out["event"], out["payload"]))
        self.process.stdout.close()
        return self.process.wait(timeout=60)


def write_book(path, header, rows):
    book = openpyxl.Workbook()
    book.active.title = "数据"
    book.active.append(header)
    for row in rows:
        book.active.append(row)
    book.save(path)


def columns(header):
    return [{"background": "", "dataKey": i, "title": t, "label": "必选", "width": 120} for i, t in enumerate(header)]


class OutputThroughTheHarness(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.source = os.path.join(self.tmp.name, "账套")
        self.out = os.path.join(self.tmp.name, "输出")
        os.mkdir(self.source)
        os.mkdir(self.out)

    def tearDown(self):
        self.tmp.cleanup()

    def load(self, harness, style, files):
        """Reads and cleans each (kind, name, header, rows) as the mapping pages do."""
        for kind, name, header, rows in files:
            path = os.path.join(self.source, name)
            write_book(path, header, rows)
            data_event, command, finished, error = KINDS[kind]
            harness.send("read_excel_file", {"path": path, "sheet": "数据", "sheetType": kind})
            data = harness.wait_for({data_event, "read_excel_error"})[-1]
            self.assertEqual(data[0], data_event, data)
            harness.send(command, {"data": data[1], "columns": columns(header), "clearing": CLEARING,
                                   "selectType": style, "filePath": path})
            done = harness.wait_for({finished, error})[-1]
            self.assertEqual(done, (finished, ""))

    def convert(self, style, with_auxiliary):
        harness = Harness(self.tmp.name)
        try:
            files = [("科目余额表", "balance.xlsx", *BALANCE[style])]
            files += [("序时账", name, JOURNAL_HEADER, rows) for name, rows in JOURNALS.items()]
            if with_auxiliary:
                files += [("辅助科目余额表", "aux.xlsx", *AUXILIARY[style]), ("辅助明细账", "detail.xlsx", DETAIL_HEADER, DETAIL)]
            self.load(harness, style, files)
            harness.send("save_excel_file", {"selectType": style, "filePath": os.path.join(self.out, "报表.xlsx")})
            run = harness.wait_for(set(FINISHES))
        finally:
            self.assertEqual(harness.close(), 0)
        return run

    def sheets(self, m):
        return openpyxl.load_workbook(os.path.join(self.out, "报表-%d.xlsx" % m))

    def column(self, sheet, letter):
        values, row = [], 5
        while sheet["A%d" % row].value is not None:
            values.append(sheet["%s%d" % (letter, row)].value)
            row += 1
        return values

    def test_each_style_with_all_four_kinds(self):
        for style in (SIGNED, DIRCOL, TWOCOL):
            with self.subTest(style=style):
                for name in os.listdir(self.out):
                    os.remove(os.path.join(self.out, name))
                run = self.convert(style, with_auxiliary=True)
                progress = [payload for name, payload in run if name == "write_progress"]
                self.assertIn("辅助明细账中的凭证编号与序时账中的凭证编号无法对应，请核查辅助明细账是否存在重复或错误项", progress)
                self.assertEqual(run[-1], ("warring_finish", "生成前端数据完成，但数据有错误：" + DROPPED +
                                           "，请检查标红的单元格，确保源数据无问题后，将错误反馈给作者"))
                self.assertEqual(sorted(os.listdir(self.out)), ["报表-1.xlsx"])
                book = self.sheets(1)
                self.assertEqual(book.sheetnames, ["科目余额表-1", "凭证表-1", "核算项目余额表-1", "核算项目明细表-1"])

                balance = book["科目余额表-1"]
                self.assertEqual(self.column(balance, "B"), ["1001", "1002", "2202"])
                for cell in BALANCE_FORMULAS[style]:
                    self.assertTrue(str(balance[cell].value).startswith("=IF("), (cell, balance[cell].value))

                journal = book["凭证表-1"]
                self.assertEqual(self.column(journal, "A"), ["1", "2", "3", "4"])
                self.assertEqual(self.column(journal, "F"), ["0001", "0001", "0002", "0002"])
                self.assertEqual(self.column(journal, "G"), ["1", "2", "1", "2"])
                self.assertEqual(self.column(journal, "P"), [100, 0, 50, 0])
                self.assertIn("科目余额表-1'!C:C", journal["M5"].value)
                # The lookups point at the first output file by its folder and name.
                links = [link.file_link.Target for link in book._external_links]
                self.assertEqual(links, ["file://" + os.path.join(self.out, "报表-1.xlsx")])

                auxiliary = book["核算项目余额表-1"]
                self.assertEqual(auxiliary["A5"].value, "1122")
                for cell in AUXILIARY_FORMULAS[style]:
                    self.assertTrue(str(auxiliary[cell].value).startswith("=IF("), (cell, auxiliary[cell].value))

                detail = book["核算项目明细表-1"]
                self.assertEqual(self.column(detail, "F"), ["0001", "0002"])
                self.assertEqual(self.column(detail, "G"), ["1", "2"])
                self.assertEqual(self.column(detail, "I"), ["1001", "1002"])

    def test_without_auxiliary_data_the_template_sheets_close_the_file(self):
        run = self.convert(SIGNED, with_auxiliary=False)
        self.assertEqual(run[-1], ("change_finish", "生成前端数据完成，文件储存在：报表-*.xlsx"))
        self.assertEqual(run[-2], ("write_progress", "1/1 文件创建全部完成，正在清理缓存，请稍后…………"))
        book = self.sheets(1)
        self.assertEqual(book.sheetnames, ["科目余额表-1", "凭证表-1", "核算项目余额表-1", "核算项目明细表-1"])
        for name in ("核算项目余额表-1", "核算项目明细表-1"):
            self.assertEqual(book[name].max_row, 4, name)
        self.assertTrue(os.path.exists(os.path.join(self.tmp.name, "template.xlsx")))


if __name__ == "__main__":
    unittest.main()
