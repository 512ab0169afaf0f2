"""The road of one conversion up to the stores, through the command harness: list a folder
of workbooks written by openpyxl (a writer that is not ours), read each sheet as its kind,
and send the rows back to the kind's cleaning, as the pages do."""
import datetime
import json
import os
import subprocess
import tempfile
import unittest

import openpyxl

HARNESS = os.path.join(os.environ.get("VARNETTA_BIN", "build/bin"), "varnetta-harness")
FIXTURES = os.environ.get("VARNETTA_FIXTURES", os.path.join(os.path.dirname(__file__), "..", "fixtures"))

STYLE = "余额以正负反应借贷方向"

# kind -> (file, sheet, cleaning command, data event, finished event, error event, header, rows)
KINDS = {
    "科目余额表": ("balance.xlsx", "余额表", "cleaning_balance", "balance_data", "cleaned_balance", "balance_error",
              ["科目编号", "科目名称", "借贷方向", "期初数", "借方发生额", "贷方发生额", "期末数"],
              [["1001", "库存现金", "借", 100, 50.5, 20, 130.5], ["2202", "应付账款", "贷", -10, 0, 5, -15]]),
    "序时账": ("journal.xlsx", "凭证", "cleaning_chronological", "voucher_data", "cleaned_chronological",
            "chronological_error",
            ["记账时间", "会计年", "会计月", "凭证种类", "凭证编号", "业务说明", "科目编号", "借方发生额", "贷方发生额"],
            [[datetime.datetime(2022, 1, 5), 2022, 1, "记", "0001", "收款", "1001", 100, 0],
             [datetime.datetime(2022, 1, 5), 2022, 1, "记", "0001", "收款", "6001", 0, 100]]),
    "辅助科目余额表": ("aux.xlsx", "辅助余额", "cleaning_auxiliary", "auxiliary_data", "cleaned_auxiliary",
                "auxiliary_error",
                ["科目编号", "核算项目编号", "核算项目名称", "期初数", "借方发生额", "贷方发生额", "期末数", "核算项目类型编号",
                 "核算项目类型名称"],
                [["1122", "C1", "客户甲", 1, 2, 3, 0], ["112201", "C1", "客户甲", 1, 2, 3, 0]]),
    "辅助明细账": ("detail.xlsx", "明细", "cleaning_subsidiary", "subsidiary_data", "cleaned_subsidiary",
              "subsidiary_error",
              ["记账时间", "会计年", "会计月", "凭证种类", "凭证编号", "业务说明", "科目编号", "核算项目类型编号",
               "核算项目类型名称", "核算项目ID", "核算项目名称", "借方发生额", "贷方发生额"],
              [[datetime.datetime(2022, 1, 5), 2022, 1, "记", "0001", "收款", "1122", "1000", "客商辅助", "C01",
                "客户甲", 100, 0]]),
}


def run_harness(requests, tmp):
    lines = "".join(json.dumps({"id": i, "cmd": cmd, "args": args}, ensure_ascii=False) + "\n"
                    for i, (cmd, args) in enumerate(requests))
    env = dict(os.environ, TMPDIR=tmp, VARNETTA_HELP_VIEWER="/bin/true",
               VARNETTA_VERSION_URL="http://127.0.0.1:9/version/update/latest")
    done = subprocess.run([HARNESS], input=lines.encode(), capture_output=True, env=env, timeout=120, check=True)
    answers, events = {}, []
    for line in done.stdout.decode().splitlines():
        out = json.loads(line)
        if "event" in out:
            events.append((out["event"], out["payload"]))
        else:
            answers[out["id"]] = out
    return answers, events


def read_each(reads, tmp):
    """Reads one sheet per harness run, as the pages do: a newer read silences an older one."""
    events = []
    for args in reads:
        answers, got = run_harness([("read_excel_file", args)], tmp)
        assert answers[0] == {"id": 0, "ok": None}, answers
        events += got
    return events


def columns(header):
    return [{"background": "", "dataKey": i, "title": t, "label": "必选", "width": 120} for i, t in enumerate(header)]


CLEARING = {"year": 2022, "account_num": "", "account_name": "", "before_num": 1, "after_num": 0, "column_name": "",
            "keywords": ""}


class WorkersThroughTheHarness(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.tmp.name, "账套")
        os.mkdir(self.folder)
        for kind, (name, sheet, *_rest, header, rows) in KINDS.items():
            book = openpyxl.Workbook()
            book.active.title = sheet
            book.active.append(header)
            for row in rows:
                book.active.append(row)
            book.save(os.path.join(self.folder, name))

    def tearDown(self):
        self.tmp.cleanup()

    def test_list_read_and_clean_each_kind(self):
        answers, _events = run_harness([("get_file_info", {"folderPath": self.folder})], self.tmp.name)
        code, listed, message = answers[0]["ok"]
        self.assertEqual((code, message), (200, ""))
        self.assertEqual(sorted(listed, key=lambda e: e["file_path"]),
                         sorted(({"file_path": os.path.join(self.folder, name), "sheet_name": sheet, "sheet_type": ""}
                                 for name, sheet, *_rest in KINDS.values()), key=lambda e: e["file_path"]))

        reads = [{"path": os.path.join(self.folder, name), "sheet": sheet, "sheetType": kind}
                 for kind, (name, sheet, *_rest) in KINDS.items()]
        reads.append({"path": os.path.join(self.folder, "journal.xlsx"), "sheet": "凭证", "sheetType": ""})
        events = read_each(reads, self.tmp.name)

        received = dict(events)
        self.assertEqual(len(events), len(KINDS) + 1)
        self.assertEqual(received["read_excel_error"], "没有可读取的文件")
        journal = received["voucher_data"]
        self.assertEqual(journal[0], KINDS["序时账"][6])
        self.assertEqual(journal[1], ["2022-01-05", 2022, 1, "记", "0001", "收款", "1001", 100, 0])

        # The rows go back as the page sends them, header included (skipped by before_num).
        cleanings = []
        for kind, (name, _sheet, command, data_event, *_rest, header, _rows) in KINDS.items():
            args = {"data": received[data_event], "columns": columns(header), "clearing": CLEARING,
                    "selectType": STYLE, "filePath": os.path.join(self.folder, name)}
            cleanings.append((command, args))
            cleanings.append((command, dict(args, columns=[{"title": 5}])))
        answers, events = run_harness(cleanings, self.tmp.name)
        self.assertTrue(all(a.get("ok", "not null") is None for a in answers.values()), answers)
        names = sorted(name for name, _payload in events)
        expected = sorted([k[4] for k in KINDS.values()] + [k[5] for k in KINDS.values()])
        self.assertEqual(names, expected)
        for name, payload in events:
            if name.startswith("cleaned_"):
                self.assertEqual(payload, "")
            else:
                self.assertIsInstance(payload, str)
                self.assertNotEqual(payload, "")

    def test_committed_fixtures_read_as_each_kind(self):
        book = os.path.join(FIXTURES, "xlsx", "offset_c5.xlsx")
        reads = [{"path": book, "sheet": "偏移", "sheetType": kind} for kind in KINDS]
        reads.append({"path": book, "sheet": "偏移", "sheetType": ""})
        reads.append({"path": os.path.join(FIXTURES, "xlsx", "damaged.xlsx"), "sheet": "偏移", "sheetType": "序时账"})
        events = read_each(reads, self.tmp.name)
        rows = [["左上", None, 1], [None, None, None], [None, "右下", None]]
        self.assertEqual(events,
                         [(k[3], rows) for k in KINDS.values()] +
                         [("read_excel_error", "没有可读取的文件"),
                          ("read_excel_error", "Failed to open .xlsx file: not a zip package (no central directory)")])


if __name__ == "__main__":
    unittest.main()
