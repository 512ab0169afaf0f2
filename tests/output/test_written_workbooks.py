"""Output workbooks written by our package writer and sheet writers, opened by readers
that are not ours: openpyxl (structure, values, styles), LibreOffice (recalculation) and
gnumeric's ssconvert (opens them)."""
import copy
import csv
import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import openpyxl

BIN = os.environ.get("VARNETTA_BIN", "build/bin")
TEMPLATES = os.path.join(BIN, "..", "templates")
STYLES = ["signed_template", "dircol_template", "twocol_template"]
SHEETS = ["科目余额表-1", "凭证表-1", "凭证表-2", "核算项目余额表-1", "核算项目明细表-1"]
MODEL = {"凭证表-2": "凭证表-1"}
AMOUNT_00 = "0.00"


def setUpModule():
    global OUT
    OUT = tempfile.mkdtemp(prefix="varnetta-written-")
    subprocess.run([os.path.join(BIN, "varnetta-output-samples"), OUT], check=True)


def tearDownModule():
    shutil.rmtree(OUT, ignore_errors=True)


def path(style):
    return os.path.join(OUT, style + "-1.xlsx")


def font_rgb(cell):
    c = cell.font.color
    return c.rgb if c is not None and c.type == "rgb" else None


class StructureTest(unittest.TestCase):
    def test_rows_1_to_4_and_sheet_settings_equal_the_template(self):
        for style in STYLES:
            tpl = openpyxl.load_workbook(os.path.join(TEMPLATES, style + ".xlsx"))
            out = openpyxl.load_workbook(path(style))
            self.assertEqual(out.sheetnames, SHEETS)
            self.assertEqual(out.active.title, "科目余额表-1")
            for name in SHEETS:
                with self.subTest(style=style, sheet=name):
                    ws, model = out[name], tpl[MODEL.get(name, name)]
                    for r in range(1, 5):
                        for c in range(1, model.max_column + 1):
                            a, b = ws.cell(r, c), model.cell(r, c)
                            self.assertEqual(a.value, b.value, a.coordinate)
                            self.assertEqual(font_rgb(a), font_rgb(b), a.coordinate)
                            self.assertEqual(a.fill.fill_type, b.fill.fill_type, a.coordinate)
                            self.assertEqual(a.comment.text if a.comment else None,
                                             b.comment.text if b.comment else None, a.coordinate)
                    self.assertEqual(ws.auto_filter.ref, model.auto_filter.ref)
                    self.assertEqual(ws.freeze_panes, model.freeze_panes)
                    self.assertEqual([(str(d.sqref), d.formula1) for d in ws.data_validations.dataValidation],
                                     [(str(d.sqref), d.formula1) for d in model.data_validations.dataValidation])
                    for col, dim in model.column_dimensions.items():
                        self.assertEqual(ws.column_dimensions[col].number_format, dim.number_format, col)

    def test_package_parts(self):
        for style in STYLES:
            with zipfile.ZipFile(path(style)) as z:
                self.assertIsNone(z.testzip())
                wbxml = z.read("xl/workbook.xml").decode()
                self.assertEqual('fullPrecision="0"' in wbxml, style == "twocol_template")
                self.assertIn('fullCalcOnLoad="1"', wbxml)
                # Made now, not when the template was built.
                core = z.read("docProps/core.xml").decode()
                for tag in ("created", "modified"):
                    stamp = re.search(r"<dcterms:%s [^>]*>([^<]*)<" % tag, core).group(1)
                    made = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
                    age = datetime.datetime.now(datetime.timezone.utc) - made
                    self.assertLess(abs(age.total_seconds()), 3600, stamp)
                filters = re.findall(r'localSheetId="(\d)" hidden="1">([^<]*)<', wbxml)
                self.assertEqual([int(i) for i, _ in filters], [0, 1, 2, 3, 4])
                self.assertEqual(filters[2][1], "'凭证表-2'!$A$4:$W$4")
                # Every formula without a stored result: the spreadsheet computes it on open.
                for name in z.namelist():
                    if name.startswith("xl/worksheets/sheet"):
                        xml = z.read(name).decode()
                        cells = re.findall(r"<c [^>]*>(.*?)</c>", xml)
                        formulas = [c for c in cells if "<f>" in c]
                        self.assertTrue(all("<v>" not in c for c in formulas), name)


class ValuesTest(unittest.TestCase):
    def test_values_types_formats_and_marks(self):
        for style in STYLES:
            with self.subTest(style=style):
                wb = openpyxl.load_workbook(path(style))
                bal, vou1, vou2 = wb["科目余额表-1"], wb["凭证表-1"], wb["凭证表-2"]
                self.assertEqual(bal["A5"].value, "1")
                self.assertEqual(bal["B5"].value, "1001")  # a code stays text
                self.assertEqual(bal["C5"].value, "库存现金")
                amount = bal["H5" if style == "dircol_template" else "G5"]
                self.assertIsInstance(amount.value, (int, float))
                self.assertEqual(amount.number_format, AMOUNT_00)
                self.assertEqual(vou2["A5"].value, "190001")
                self.assertEqual(vou1["G5"].value, "1")
                self.assertEqual(vou1["H5"].value, "收到货款 <A&B> 第0笔")
                self.assertEqual(vou1["P6"].value, 0)
                self.assertEqual(vou1["P6"].number_format, AMOUNT_00)
                err = vou1["H6"]
                self.assertEqual(err.value, "数据错误")
                self.assertEqual(err.fill.fill_type, "solid")
                self.assertEqual(err.fill.fgColor.rgb, "FFFF0000")
                self.assertIsNone(vou1["H5"].fill.fill_type)
                # Only the fill changes: font and number format stay the cell's own.
                self.assertEqual(copy.copy(err.font), copy.copy(vou1["H5"].font))
                self.assertEqual(err.number_format, vou1["H5"].number_format)
                self.assertTrue(str(vou1["M5"].value).startswith('=IF(L5="","",INDEX('))
                self.assertEqual(wb["核算项目余额表-1"]["F6"].value, "数据错误")
                self.assertEqual(wb["核算项目明细表-1"]["M6"].value, "数据错误")
                self.assertEqual(wb["核算项目明细表-1"]["A6"].value, "2")


def lo_csv(folder, stem, sheet):
    with open(os.path.join(folder, stem + "-1-" + sheet + ".csv"), encoding="utf-8") as f:
        return list(csv.reader(f))


def num(text):
    return float(text) if text not in ("",) else None


class RecalculationTest(unittest.TestCase):
    """One LibreOffice run recalculates all three workbooks (each sheet to its own CSV)."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="varnetta-lo-")
        profile = "file://" + os.path.join(cls.folder, "profile")
        # A profile of its own: no first-start dialogs, no clash with a running instance,
        # nothing read from or written to the user's home.
        r = subprocess.run(["soffice", "-env:UserInstallation=" + profile, "--headless", "--norestore",
                            "--convert-to",
                            "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1",
                            "--outdir", cls.folder] + [path(s) for s in STYLES],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
        # soffice may end with 0 without having converted anything; its own words say why.
        missing = [s for s in STYLES if not os.path.exists(os.path.join(cls.folder, s + "-1-科目余额表-1.csv"))]
        if r.returncode != 0 or missing:
            raise AssertionError("LibreOffice did not recalculate %s (exit %d): %s %s"
                                 % (missing, r.returncode, r.stdout, r.stderr))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_balance_formulas(self):
        # sheet column -> expected values of rows 5 to 8 (a number, or the check text)
        cases = {
            "signed_template": {"K": ["", "", "不平衡", "不平衡"]},
            "dircol_template": {"I": [100, -100, 10, -5], "N": [120, -100, 20, -5], "O": ["", "", "不平衡", ""]},
            # Calculation at displayed precision: 10.004 shown as 10.00 counts as 10.
            "twocol_template": {"I": [100, 1000, 10, 5], "N": [120, 900, 10, 6], "O": ["", "", "", "不平衡"]},
        }
        for style, columns in cases.items():
            rows = lo_csv(self.folder, style, "科目余额表-1")
            for col, expected in columns.items():
                i = ord(col) - ord("A")
                got = [rows[r][i] for r in range(4, 8)]
                with self.subTest(style=style, column=col):
                    if isinstance(expected[0], str):
                        self.assertEqual(got, expected)
                    else:
                        self.assertEqual([round(float(g), 6) for g in got], expected)

    def test_auxiliary_direction_column_formulas(self):
        rows = lo_csv(self.folder, "dircol_template", "核算项目余额表-1")
        # 期初方向 贷 with 期初数 -50: 50 on the debit side, 0 on the credit side.
        self.assertEqual([float(rows[r][7]) for r in (4, 5)], [100, 50])
        self.assertEqual([float(rows[r][8]) for r in (4, 5)], [0, 0])


class GnumericTest(unittest.TestCase):
    # Gnumeric cannot follow references into other workbooks and says so per formula.
    ALLOWED = re.compile(r"Unhandled object of type Note|Unknown sheet '\[1\]科目余额表-1'")

    def test_ssconvert_opens_every_file(self):
        folder = tempfile.mkdtemp(prefix="varnetta-gnumeric-")
        try:
            for style in STYLES:
                r = subprocess.run(["ssconvert", path(style), os.path.join(folder, style + ".csv")],
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr)
                other = [l for l in r.stderr.splitlines() if l.strip() and not self.ALLOWED.search(l)]
                self.assertEqual(other, [], style)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
