"""The reference conversion the end-to-end tests compare the window with: the generated
books of each balance style go through the command harness to output workbooks holding
every account, journal line, auxiliary balance line and detail line with their amounts,
without problems; and the checker that compares two sets of outputs sees a changed
amount, a missing row and a missing file."""
import os
import shutil
import sys
import tempfile
import unittest

import openpyxl

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import conversion_reference as ref  # noqa: E402
import ledger_books as lb  # noqa: E402

HARNESS = os.path.join(os.environ.get("VARNETTA_BIN", "build/bin"), "varnetta-harness")
STEM = "输出"
# sheet name prefix -> column of the debit movement, in the sheets' own headers (row 4)
DEBIT_HEADER = "借方发生额"


def convert(style, root, name):
    folder = os.path.join(root, "账套")
    books = lb.write_books(style, folder) if not os.path.isdir(folder) else \
        {os.path.join(folder, b.file_name): b for b in lb.books(style)}
    out = os.path.join(root, name)
    os.makedirs(out)
    finish = ref.reference_conversion(HARNESS, style, folder, books, os.path.join(out, STEM + ".xlsx"), root)
    return out, finish


def column_sums(path):
    """sheet -> (data rows, sum of its debit movement column)."""
    wb = openpyxl.load_workbook(path)
    out = {}
    for ws in wb.worksheets:
        header = [c.value for c in ws[4]]
        col = header.index(DEBIT_HEADER) + 1
        rows = [r for r in range(5, ws.max_row + 1) if any(c.value is not None for c in ws[r])]
        out[ws.title] = (len(rows), round(sum(ws.cell(r, col).value or 0 for r in rows), 2))
    return out


class ReferenceConversion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="varnetta-reference-")
        cls.runs = {}
        for i, style in enumerate(lb.STYLES):
            root = os.path.join(cls.root, str(i))
            os.makedirs(root)
            cls.runs[style] = (root, *convert(style, root, "a"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_every_line_reaches_the_output_without_problems(self):
        for style, (_root, out, finish) in self.runs.items():
            with self.subTest(style=style):
                self.assertEqual(finish, ("change_finish", f"生成前端数据完成，文件储存在：{STEM}-*.xlsx"))
                self.assertEqual(ref.output_files(out, STEM), [f"{STEM}-1.xlsx"])
                sums = column_sums(os.path.join(out, f"{STEM}-1.xlsx"))
                want = lb.expected_counts(style)
                lines = lb.journal_lines()
                balance_debit = round(sum(l.debit for l in lines) + sum(  # parents repeat their children's
                    l.debit for l in lines if any(l.code != c and l.code.startswith(c) for c, _n, _x in lb.ACCOUNTS)), 2)
                self.assertEqual(sums, {
                    "科目余额表-1": (want["科目余额表"], balance_debit),
                    "凭证表-1": (want["凭证表"], want["journal_debit"]),
                    "核算项目余额表-1": (want["核算项目余额表"], want["detail_debit"]),
                    "核算项目明细表-1": (want["核算项目明细表"], want["detail_debit"]),
                })

    def test_the_same_books_give_the_same_outputs(self):
        style = lb.STYLES[1]
        root, out_a, _finish = self.runs[style]
        out_b, finish = convert(style, root, "b")
        self.assertEqual(finish[0], "change_finish")
        self.assertEqual(ref.compare_outputs(out_a, out_b, STEM), [])

    def test_the_checker_sees_what_differs(self):
        style = lb.STYLES[2]
        _root, out, _finish = self.runs[style]
        changed = os.path.join(self.root, "changed")
        shutil.copytree(out, changed)
        path = os.path.join(changed, f"{STEM}-1.xlsx")
        wb = openpyxl.load_workbook(path)
        ws = wb["凭证表-1"]
        debit = [c.value for c in ws[4]].index(DEBIT_HEADER) + 1
        ws.cell(6, debit).value = (ws.cell(6, debit).value or 0) + 0.01
        wb["核算项目明细表-1"].delete_rows(7)
        wb.save(path)
        diffs = ref.compare_outputs(out, changed, STEM)
        self.assertTrue(any(d.startswith(f"{STEM}-1.xlsx 凭证表-1!{openpyxl.utils.get_column_letter(debit)}6:")
                            for d in diffs), diffs)
        self.assertTrue(any(d.startswith(f"{STEM}-1.xlsx 核算项目明细表-1: ") and "rows" in d for d in diffs), diffs)
        os.rename(path, os.path.join(changed, f"{STEM}-2.xlsx"))
        self.assertEqual(ref.compare_outputs(out, changed, STEM),
                         [f"output files ['{STEM}-1.xlsx'] != ['{STEM}-2.xlsx']"])


if __name__ == "__main__":
    unittest.main()
