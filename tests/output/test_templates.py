"""The three built-in output templates, read back with openpyxl (a reader that is not ours)."""
import os
import sys
import unittest
import zipfile

import openpyxl
from openpyxl.utils import get_column_letter

TEMPLATES = os.path.join(os.environ.get("VARNETTA_BIN", "build/bin"), "..", "templates")
SHEETS = ["科目余额表-1", "凭证表-1", "核算项目余额表-1", "核算项目明细表-1"]
PRIOR = "科目的上年数\r\n(利润表)"
TAIL = ["期初数量", "借方数量", "贷方数量", "期末数量", PRIOR, "对应报表项目"]

BALANCE = {
    "signed_template": ["行号", "科目编号", "科目名称", "科目级次", "科目类别", "借贷方向", "期初数", "借方发生额",
                        "贷方发生额", "期末数", "校对"] + TAIL,
    "dircol_template": ["行号", "科目编号", "科目名称", "科目级次", "科目类别", "借贷方向", "期初方向", "期初余额",
                        "期初数", "借方发生额", "贷方发生额", "    期末方向", "期末余额", "期末数", "校对"] + TAIL,
    "twocol_template": ["行号", "科目编号", "科目名称", "科目级次", "科目类别", "借贷方向", "期初余额借方数",
                        "期初余额贷方数", "期初数", "借方发生额", "贷方发生额", "期末余额借方数", "期末余额贷方数",
                        "期末数", "校对"] + TAIL,
}
BALANCE_BLUE = {"signed_template": "ABCFGHIJ", "dircol_template": "ABCFGHJKLM", "twocol_template": "ABCFGHJK"}
VOUCHER = ["行号", "记账时间", "会计年", "会计月", "凭证种类", "凭证编号", "编号", "业务说明", "附件张数", "外币种类", "汇率",
           "科目编号", "科目名称", "对方科目编码", "对方科目名称", "借方发生额", "贷方发生额", "借方发生额_外币",
           "贷方发生额_外币", "借方数量", "贷方数量", "借方单价", "贷方单价"]
QTY = ["期初数量", "借方数量", "贷方数量", "期末数量"]
AUX_HEAD = ["科目编号", "科目名称", "核算项目类型编号", "核算项目类型名称", "核算项目编号", "核算项目名称", "借贷方向"]
AUX = {
    "signed_template": AUX_HEAD + ["期初数", "借方发生额", "贷方发生额", "期末数"] + QTY,
    "dircol_template": AUX_HEAD + ["期初借方", "期初贷方", "期初方向", "期初数", "借方发生额", "贷方发生额", "期末借方",
                                   "期末贷方", "期末方向", "期末数"] + QTY,
    "twocol_template": AUX_HEAD + ["期初借方", "期初贷方", "期初数", "借方发生额", "贷方发生额", "期末借方", "期末贷方",
                                   "期末数"] + QTY,
}
DETAIL = ["行号", "记账时间", "会计年度", "会计月", "凭证种类", "凭证编号", "编号", "业务说明", "科目编号", "科目名称",
          "核算项目类型编号", "核算项目类型名称", "核算项目ID", "核算项目名称", "核算项目序号", "借方发生额", "贷方发生额",
          "外币种类", "汇率", "借方外币发生额", "贷方外币发生额", "借方数量", "贷方数量", "借方单价", "贷方单价", "业务号",
          "票据号"]
FILTERS = {
    "signed_template": ["A4:Q4", "A4:W4", "A4:O4", "A4:AA4"],
    "dircol_template": ["A4:S4", "A4:W4", "A4:U4", "C4:AA4"],
    "twocol_template": ["A4:O4", "A4:W4", "A4:S4", "C4:AA4"],
}
ROW1 = {"signed_template": "1.在当前表中可以粘贴或输入数据。", "dircol_template": "1.在当前表页中可以粘贴或输入数据。",
        "twocol_template": "1.在当前表页中可以粘贴或输入数据。"}
ROW3 = "3.第4行是该表的表头，不能修改或删除，否则不能导入该表数据。"
MARKER_AUX = {"signed_template": "TVL表头:\r\n核算项目余额表-1", "dircol_template": "TVL表头:\r\n核算项目余额表",
              "twocol_template": "TVL表头:\r\n核算项目余额表"}
VALIDATION = ("会计年度,会计期间,凭证种类,凭证编号,编号,业务说明,科目编号,科目名称,核算项目类型编号,核算项目类型名称,核算项目ID,"
              "核算项目名称,借方发生额,贷方发生额,借方数量,贷方数量,借方单价,贷方单价,核算项目序号,业务号,票据号")
BLUE = "FF0000FF"
BLACK = "FF000000"

# Header comments by sheet: cell -> the comment's text before its vendor line, either
# exactly (a str) or as the words it must hold (a set) where only its sense is fixed.
# Markers and 核算项目明细表 M4 carry no vendor line.
MONTHLY = "如果已经填写了月度科目余额表，该列可以为空；否则必须填写。"
CHECK = {"该列是检查期末数是不是由期初数加减借贷得来的，不需要手工填写。", "一千行"}
REQUIRED = "必须填写"
COMMENTS = {
    "科目余额表-1": {
        "signed_template": {"A4": {"总账是财务数据的核心", "科目编号", "科目名称", "方向"},
                            "B4": "必须填写,请注意不要输入重复的科目编号。", "E4": "尽量填写",
                            "G4": MONTHLY, "H4": MONTHLY, "I4": MONTHLY, "J4": MONTHLY, "K4": CHECK},
        "dircol_template": {"A4": {"总账是财务数据的核心", "科目编号", "科目名称", "方向"},
                            "G4": MONTHLY, "H4": MONTHLY, "J4": MONTHLY, "K4": MONTHLY, "L4": MONTHLY, "M4": MONTHLY,
                            "I4": {"期初数", "期初余额", "期初方向", "借贷方向", "一千行"},
                            "N4": {"期末数", "期末余额", "期末方向", "借贷方向", "一千行"}, "O4": CHECK},
        "twocol_template": {"A4": "总账是财务数据的核心，一定要输入"},
    },
    "凭证表-1": {"A4": {"明细账", "抽凭"}, "B4": REQUIRED, "C4": {REQUIRED, "记账时间", "=LEFT("},
                "D4": {REQUIRED, "记账时间", "=MID("}, "F4": REQUIRED, "G4": "每一张凭证中的会计分录编号 必须填写",
                "L4": REQUIRED, "M4": {"科目名称", "公式", "粘贴"}, "P4": REQUIRED, "Q4": REQUIRED},
    "核算项目余额表-1": {"A4": None, "C4": REQUIRED, "D4": REQUIRED, "E4": "核算项目明细本身编号列 必须填写", "F4": REQUIRED},
    "核算项目明细表-1": {"C4": None, "D4": "该列与凭证表中的会计月相对应 必须填写",
                      "E4": "该列与凭证表中的凭证种类相对应 必须填写", "F4": "该列与凭证表中的凭证编号相对应 必须填写",
                      "G4": "该列与凭证表中的编号相对应 必须填写", "H4": "该列与凭证表中的业务说明相对应 必须填写",
                      "M4": None, "O4": "一个分录中对应多个核算项目名称的编号 可不填写"},
}


def letters(columns):
    return set(columns)


def colour(cell):
    c = cell.font.color
    return c.rgb if c is not None and c.type == "rgb" else None


class TemplateTest(unittest.TestCase):
    def load(self, name):
        return openpyxl.load_workbook(os.path.join(TEMPLATES, name + ".xlsx"))

    def check_headers(self, ws, headers, blue):
        self.assertEqual([ws.cell(4, c).value for c in range(1, len(headers) + 1)], headers, ws.title)
        self.assertIsNone(ws.cell(4, len(headers) + 1).value)
        for c in range(1, len(headers) + 1):
            cell = ws.cell(4, c)
            letter = get_column_letter(c)
            self.assertTrue(cell.font.b, (ws.title, letter))
            self.assertEqual(cell.fill.fill_type, "solid", (ws.title, letter))
            grey = cell.fill.fgColor.rgb[2:]
            self.assertTrue(grey[0:2] == grey[2:4] == grey[4:6] and grey[0:2] not in ("00", "FF"), (ws.title, letter))
            self.assertEqual(colour(cell), BLUE if letter in blue else BLACK, (ws.title, letter, headers[c - 1]))

    def test_each_template_by_its_tables(self):
        for name in BALANCE:
            with self.subTest(template=name):
                wb = self.load(name)
                self.assertEqual(wb.sheetnames, SHEETS)
                self.assertEqual(wb.active.title, "科目余额表-1")
                bal, vou, aux, det = (wb[s] for s in SHEETS)
                for ws in wb.worksheets:
                    self.assertLessEqual(ws.max_row, 4, ws.title)
                    self.assertEqual(ws["A3"].value, ROW3, ws.title)
                    for row in ws.iter_rows(min_row=1, max_row=4):
                        for cell in row:
                            self.assertFalse(isinstance(cell.value, str) and cell.value.startswith("="))
                self.assertEqual(bal["A1"].value, ROW1[name])
                self.assertEqual(vou["A1"].value, "1.在当前表页中可以粘贴或输入数据。")
                self.assertIsNotNone(det["C1"].value)
                self.assertIsNotNone(det["C2"].value)
                if name == "signed_template":
                    self.assertTrue(bal["A2"].value.endswith("贷方数计算得到。"))

                self.check_headers(bal, BALANCE[name], letters(BALANCE_BLUE[name]))
                self.check_headers(vou, VOUCHER, letters("ABCDEFGHLMPQ"))
                aux_blue = {get_column_letter(i + 1) for i, h in enumerate(AUX[name]) if h not in QTY}
                self.check_headers(aux, AUX[name], aux_blue)
                self.check_headers(det, DETAIL, letters("ABCDEFGHI") | {"K", "L", "M", "N", "P", "Q"})
                for col in "BCF":  # the lookups read these in every style
                    self.assertEqual(bal[col + "4"].value, {"B": "科目编号", "C": "科目名称", "F": "借贷方向"}[col])

                self.assertEqual([ws.auto_filter.ref for ws in (bal, vou, aux, det)], FILTERS[name])
                self.assertEqual(bal.freeze_panes, "D2")
                for ws in (vou, aux, det):
                    self.assertIsNone(ws.freeze_panes, ws.title)

                dvs = vou.data_validations.dataValidation
                self.assertEqual(len(dvs), 1)
                self.assertEqual(dvs[0].type, "list")
                self.assertEqual(str(dvs[0].sqref), "G4")
                self.assertEqual(dvs[0].formula1, '"' + VALIDATION + '"')
                self.assertTrue(dvs[0].allow_blank and dvs[0].showInputMessage and dvs[0].showErrorMessage)

                self.assertEqual(aux["A4"].comment.text, MARKER_AUX[name])
                self.assertEqual(det["C4"].comment.text, "TVL表头:\r\n核算项目明细表-1")
                self.assertEqual(det["M4"].comment.text, "用于区分一个分录中可以多个核算项目的编号 必须填写")
                guidance = [c.comment for ws in wb.worksheets for row in ws.iter_rows(min_row=4, max_row=4)
                            for c in row if c.comment and not c.comment.text.startswith("TVL表头")
                            and c.coordinate != "M4"]
                self.assertTrue(guidance)
                for g in guidance:
                    self.assertIn("Tavrolin审计系统", g.text.split("\r\n")[-1])
                if name == "signed_template":
                    self.assertTrue(bal["B4"].comment.text.startswith("必须填写,请注意不要输入重复的科目编号。"))
                    self.assertTrue(bal["K4"].comment.text.startswith(
                        "该列是检查期末数是不是由期初数加减借贷得来的，不需要手工填写。"))
                if name == "twocol_template":
                    self.assertEqual([c.coordinate for row in bal.iter_rows() for c in row if c.comment], ["A4"])
                    self.assertTrue(bal["A4"].comment.text.startswith("总账是财务数据的核心，一定要输入\r\n"))

                # Data-area formats the user types into; 校对 in red.
                check_col = "K" if name == "signed_template" else "O"
                self.assertEqual(bal.column_dimensions["J"].number_format if name == "signed_template"
                                 else bal.column_dimensions["N"].number_format, "0.00_);[Red]\\(0.00\\)")
                self.assertEqual(bal.column_dimensions["L" if name == "signed_template" else "P"].number_format,
                                 "0.0000_ ")
                self.assertEqual(bal.column_dimensions[check_col].font.color.rgb, "FFFF0000")

    def test_header_comments_cell_by_cell(self):
        for name in BALANCE:
            wb = self.load(name)
            for sheet, by_cell in COMMENTS.items():
                expected = by_cell.get(name, by_cell)
                ws = wb[sheet]
                with self.subTest(template=name, sheet=sheet):
                    commented = {c.coordinate: c.comment.text for row in ws.iter_rows() for c in row if c.comment}
                    self.assertEqual(set(commented), set(expected))
                    for cell, want in expected.items():
                        text = commented[cell]
                        if want is None:  # a marker, checked by the table test
                            continue
                        body, _, vendor = text.rpartition("\r\n")
                        self.assertIn("Tavrolin审计系统", vendor, cell)
                        if isinstance(want, str):
                            self.assertEqual(body, want, cell)
                        else:
                            for words in want:
                                self.assertIn(words, body, cell)
                    self.assertEqual(wb["核算项目明细表-1"]["M4"].comment.text,
                                     "用于区分一个分录中可以多个核算项目的编号 必须填写")

    def test_instruction_rows_of_the_auxiliary_sheets(self):
        for name in BALANCE:
            wb = self.load(name)
            aux, det = wb["核算项目余额表-1"], wb["核算项目明细表-1"]
            with self.subTest(template=name):
                self.assertIn("科目编号，科目名称，核算项目类型编号，核算项目类型名称，核算项目编号，核算项目名称，"
                              "期初数，借方发生额，贷方发生额，期末数", aux["A2"].value)
                self.assertIn("科目编号+核算项目类型编号+核算项目编号", aux["A2"].value)
                for words in ("粘贴", "表头", "下拉", "空行"):
                    self.assertIn(words, aux["A1"].value)
                self.assertEqual(det["A1"].value + det["C1"].value, aux["A1"].value)
                details = det["A2"].value + det["C2"].value
                self.assertIn("会计期间，凭证种类，凭证编号，编号，业务说明，核算项目类型编号，核算项目类型名称，核算项目ID，"
                              "核算项目名称，借方发生额，贷方发生额", details)
                self.assertIn("会计期间+凭证种类+凭证编号+编号+核算项目类型编号+核算项目ID+核算项目序号", details)
                for ws in (wb["科目余额表-1"], wb["凭证表-1"]):
                    self.assertIn("蓝色", ws["A2"].value)
                    self.assertIn("灰色", ws["A2"].value)
                    self.assertIn("第10行", ws["A2"].value)
                self.assertIn("会计月", wb["凭证表-1"]["A2"].value)
                self.assertIn("科目名称", wb["凭证表-1"]["A2"].value)

    def test_data_area_formats_follow_the_header(self):
        # Every amount column of every sheet takes the amount format and every quantity column
        # the quantity one, whatever the style; 汇率 and 单价 are left to the description.
        amount = "0.00_);[Red]\\(0.00\\)"
        amounts = {"期初数", "期末数", "借方发生额", "贷方发生额", "期初余额", "期末余额", "期初余额借方数", "期初余额贷方数",
                   "期末余额借方数", "期末余额贷方数", "期初借方", "期初贷方", "期末借方", "期末贷方", "借方发生额_外币",
                   "贷方发生额_外币", "借方外币发生额", "贷方外币发生额", PRIOR}
        free = {"汇率", "借方单价", "贷方单价"}
        for name in BALANCE:
            wb = self.load(name)
            for ws in wb.worksheets:
                with self.subTest(template=name, sheet=ws.title):
                    for c in range(1, ws.max_column + 1):
                        header, dim = ws.cell(4, c).value, ws.column_dimensions[get_column_letter(c)]
                        if header in free:
                            continue
                        want = amount if header in amounts else "0.0000_ " if header.endswith("数量") else "General"
                        self.assertEqual(dim.number_format, want, header)
                        red = dim.font is not None and dim.font.color is not None and dim.font.color.rgb == "FFFF0000"
                        self.assertEqual(red, header == "校对", header)

    def test_full_precision_only_off_in_twocol(self):
        for name, off in (("signed_template", False), ("dircol_template", False), ("twocol_template", True)):
            with zipfile.ZipFile(os.path.join(TEMPLATES, name + ".xlsx")) as z:
                wbxml = z.read("xl/workbook.xml").decode()
            self.assertEqual('fullPrecision="0"' in wbxml, off, name)
            names = wbxml.split("<definedName ")[1:]
            self.assertEqual(len(names), 4)
            self.assertTrue(all('name="_xlnm._FilterDatabase"' in n for n in names))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
