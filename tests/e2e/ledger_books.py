"""Source workbooks of one small, consistent set of books for each balance style: an account
balance table, a journal (in two workbooks under the first style), an auxiliary balance
table and an auxiliary detail ledger. The journal's accounts are in the balance table and
every detail line is a journal line, so a whole conversion ends without problems.

Each book also says what a user of the mapping page ends with: the titles the header
detection gives, the skip counts, the year, the headers the user changes by hand and the
options the user types. The end-to-end tests check the pages against that, and the
reference conversion sends it through the command harness.

The layouts differ per style on purpose: a title line above the header (or none), a
second header line, a total line at the bottom, dates as date cells or as texts with
slashes, only a month column with a day column, amounts as numbers or as texts with
thousands separators, a direction column or the page's direction table."""
import datetime
import os
from dataclasses import dataclass, field

import openpyxl

STYLES = ["余额分借贷两列", "余额以借贷列反应方向", "余额以正负反应借贷方向"]
BALANCE, JOURNAL, AUXILIARY, DETAIL = "科目余额表", "序时账", "辅助科目余额表", "辅助明细账"
KINDS = [BALANCE, JOURNAL, AUXILIARY, DETAIL]
ROUTES = {BALANCE: "/balance", JOURNAL: "/voucher", AUXILIARY: "/auxiliary", DETAIL: "/subsidiary"}

# The pages' option lists: kind -> style -> [(value, badge)].
_R, _M, _O = "必选", "有则选", "其他"
_VOUCHER = [("不适用", _O), ("记账时间", _M), ("会计年", _M), ("会计月", _M), ("会计日", _O), ("凭证种类", _M),
            ("凭证编号", _R), ("编号", _M), ("业务说明", _R), ("科目编号", _R)]
OPTIONS = {
    BALANCE: {
        STYLES[0]: [("不适用", _O), ("科目编号", _R), ("科目名称", _R), ("借贷方向", _M), ("期初余额借方数", _R),
                    ("期初余额贷方数", _R), ("借方发生额", _R), ("贷方发生额", _R), ("期末余额借方数", _R),
                    ("期末余额贷方数", _R)],
        STYLES[1]: [("不适用", _O), ("科目编号", _R), ("科目名称", _R), ("借贷方向", _M), ("期初方向", _R), ("期初余额", _R),
                    ("借方发生额", _R), ("贷方发生额", _R), ("期末方向", _M), ("期末余额", _R)],
        STYLES[2]: [("不适用", _O), ("科目编号", _R), ("科目名称", _R), ("借贷方向", _M), ("期初数", _R), ("借方发生额", _R),
                    ("贷方发生额", _R), ("期末数", _R)],
    },
    AUXILIARY: {
        STYLES[0]: [("不适用", _O), ("科目编号", _R), ("科目名称", _R), ("核算项目编号", _R), ("核算项目名称", _R),
                    ("借贷方向", _M), ("期初借方", _R), ("期初贷方", _R), ("借方发生额", _R), ("贷方发生额", _R),
                    ("期末借方", _R), ("期末贷方", _R)],
        STYLES[1]: [("不适用", _O), ("科目编号", _R), ("科目名称", _R), ("核算项目编号", _R), ("核算项目名称", _R),
                    ("借贷方向", _M), ("期初方向", _R), ("期初数", _R), ("借方发生额", _R), ("贷方发生额", _R),
                    ("期末方向", _M), ("期末数", _R)],
        STYLES[2]: [("不适用", _O), ("科目编号", _R), ("科目名称", _R), ("核算项目编号", _R), ("核算项目名称", _R),
                    ("借贷方向", _M), ("期初数", _R), ("借方发生额", _R), ("贷方发生额", _R), ("期末数", _R)],
    },
    JOURNAL: {s: _VOUCHER + [("科目名称", _R), ("借方发生额", _R), ("贷方发生额", _R)] for s in STYLES},
    DETAIL: {s: _VOUCHER + [("科目名称", _M), ("核算项目ID", _R), ("核算项目名称", _R), ("借方发生额", _R),
                            ("贷方发生额", _R)] for s in STYLES},
}
# Badges the detail page gives to a detected year or month column.
DETAIL_DATE_BADGE = _R

# (code, name, 1 for an account of debit nature, -1 for credit); parents before their children.
ACCOUNTS = [("1001", "库存现金", 1), ("1002", "银行存款", 1), ("100201", "工商银行", 1), ("100202", "建设银行", 1),
            ("1122", "应收账款", 1), ("1405", "库存商品", 1), ("1602", "累计折旧", -1), ("2202", "应付账款", -1),
            ("2221", "应交税费", -1), ("222101", "应交增值税", -1), ("4103", "本年利润", -1),
            ("6001", "主营业务收入", -1), ("6401", "主营业务成本", 1), ("6602", "管理费用", 1)]
NAMES = {code: name for code, name, _ in ACCOUNTS}
OPENING = {"1001": 5000.0, "100201": 80000.0, "100202": 20000.0, "1122": 1200.0, "1405": 3000.0,
           "1602": -6000.0, "2202": -500.0, "4103": -102700.0}
ITEMS = {"C01": "客户甲", "C02": "客户乙", "S01": "供应商丙", "S02": "供应商丁"}
ITEM_OPENING = {("1122", "C01"): 1200.0, ("1122", "C02"): 0.0, ("2202", "S01"): 0.0, ("2202", "S02"): -500.0}
YEAR = 2023

# (month, day, description, [(code, debit, credit, item or None)]); vouchers numbered per month.
VOUCHERS = [
    (1, 5, "收到客户甲货款", [("100201", 1200, 0, None), ("1122", 0, 1200, "C01")]),
    (1, 8, "销售商品", [("1122", 3390, 0, "C02"), ("6001", 0, 3000, None), ("222101", 0, 390, None)]),
    (1, 15, "采购库存商品", [("1405", 2000, 0, None), ("222101", 260, 0, None), ("2202", 0, 2260, "S01")]),
    (1, 20, "报销办公费", [("6602", 150.5, 0, None), ("1001", 0, 150.5, None)]),
    (2, 3, "支付供应商丙货款", [("2202", 2260, 0, "S01"), ("100202", 0, 2260, None)]),
    # Two identical lines in one voucher: their detail lines pair with them one by one.
    (2, 10, "销售商品", [("1122", 500, 0, "C01"), ("1122", 500, 0, "C01"), ("6001", 0, 1000, None)]),
    (2, 18, "结转成本", [("6401", 1800, 0, None), ("1405", 0, 1800, None)]),
    (2, 25, "计提折旧", [("6602", 300, 0, None), ("1602", 0, 300, None)]),
    (3, 2, "收到客户乙货款", [("100201", 3390, 0, None), ("1122", 0, 3390, "C02")]),
    (3, 12, "采购商品", [("1405", 1000, 0, None), ("2202", 0, 1000, "S02")]),
    (3, 28, "提取备用金", [("1001", 2000, 0, None), ("100202", 0, 2000, None)]),
]


@dataclass
class Line:
    month: int
    day: int
    number: int  # voucher number within its month
    description: str
    code: str
    debit: float
    credit: float
    item: str | None


def journal_lines():
    out, numbers = [], {}
    for month, day, description, entries in VOUCHERS:
        numbers[month] = numbers.get(month, 0) + 1
        for code, debit, credit, item in entries:
            out.append(Line(month, day, numbers[month], description, code, float(debit), float(credit), item))
    return out


def _balances():
    """code -> (opening, debit, credit, closing), debit positive; parents sum their children."""
    moves = {}
    for line in journal_lines():
        d, c = moves.get(line.code, (0.0, 0.0))
        moves[line.code] = (d + line.debit, c + line.credit)
    out = {}
    for code, _name, _nature in ACCOUNTS:
        children = [k for k, _n, _x in ACCOUNTS if k != code and k.startswith(code)]
        leaves = children or [code]
        opening = sum(OPENING.get(k, 0.0) for k in leaves)
        debit = sum(moves.get(k, (0.0, 0.0))[0] for k in leaves)
        credit = sum(moves.get(k, (0.0, 0.0))[1] for k in leaves)
        out[code] = (opening, debit, credit, round(opening + debit - credit, 2))
    return out


def _item_balances():
    moves = {}
    for line in journal_lines():
        if line.item:
            d, c = moves.get((line.code, line.item), (0.0, 0.0))
            moves[(line.code, line.item)] = (d + line.debit, c + line.credit)
    out = {}
    for key, opening in ITEM_OPENING.items():
        debit, credit = moves.get(key, (0.0, 0.0))
        out[key] = (opening, debit, credit, round(opening + debit - credit, 2))
    return out


def _sides(value):
    return (value, None) if value >= 0 else (None, -value)


def _word(value):
    return "借" if value > 0 else "贷" if value < 0 else "平"


def _money_text(value):
    return f"{value:,.2f}"


@dataclass
class Book:
    """One source workbook and what the mapping page makes of it."""
    kind: str
    file_name: str
    sheet: str
    rows: list
    titles: list  # the column titles after the header detection
    before: int  # skip counts the detection sets
    after: int
    year: int | None = None  # year the detection takes (journal and detail pages)
    changes: dict = field(default_factory=dict)  # column -> title the user chooses after the detection
    fields: dict = field(default_factory=dict)  # options the user types: year, account_num, account_name
    checkbox: bool = False  # the user ticks "启用自定义科目借贷方向"

    def final_titles(self):
        return [self.changes.get(i, t) for i, t in enumerate(self.titles)]

    def cleaning_year(self):
        return self.fields.get("year", self.year if self.year is not None else 2022)


def _balance_book(style):
    bal = _balances()
    total_rows = []
    if style == STYLES[0]:
        rows = [["科目余额表"] + [None] * 7,
                ["科目编码", "科目名称", "期初余额", None, "本期发生额", None, "期末余额", None],
                [None, None, "借方", "贷方", "借方", "贷方", "借方", "贷方"]]
        for code, name, _n in ACCOUNTS:
            o, d, c, e = bal[code]
            rows.append([code, name, *_sides(o), d, c, *_sides(e)])
        sums = [sum(r[i] or 0 for r in rows[3:]) for i in range(2, 8)]
        total_rows = [["合计", None, *sums]]
        titles = ["科目编号", "科目名称", "期初余额借方数", "期初余额贷方数", "借方发生额", "贷方发生额", "期末余额借方数",
                  "期末余额贷方数"]
        return Book(BALANCE, "科目余额表.xlsx", "余额表", rows + total_rows, titles, 3, 1, checkbox=True)
    if style == STYLES[1]:
        rows = [["科目编码", "科目名称", "方向", "期初方向", "期初余额", "本期借方发生额", "本期贷方发生额", "期末方向",
                 "期末余额"]]
        for code, name, nature in ACCOUNTS:
            o, d, c, e = bal[code]
            rows.append([code, name, "借" if nature > 0 else "贷", _word(o), abs(o), d, c, _word(e), abs(e)])
        titles = ["科目编号", "科目名称", "借贷方向", "期初方向", "期初余额", "借方发生额", "贷方发生额", "期末方向", "期末余额"]
        return Book(BALANCE, "科目余额表.xlsx", "余额表", rows, titles, 1, 0)
    rows = [["科目余额表（元）"] + [None] * 6,
            ["科目编码", "科目名称", "期初余额", "本期借方发生额", "本期贷方发生额", "期末余额", "备注"]]
    for code, name, _n in ACCOUNTS:
        o, d, c, e = bal[code]
        rows.append([code, name, o, d, c, e, None])
    rows.append(["合计", None, None, sum(r[3] for r in rows[2:]), sum(r[4] for r in rows[2:]), None, None])
    titles = ["科目编号", "科目名称", "期初数", "借方发生额", "贷方发生额", "期末数", "不适用"]
    return Book(BALANCE, "科目余额表.xlsx", "余额表", rows, titles, 2, 1, checkbox=True)


def _journal_cells(style, line, detail):
    """One journal (or detail) line as its style writes it."""
    number = f"记-{line.number:04d}"
    item = [line.item, ITEMS[line.item]] if detail else []
    name = [] if detail and style == STYLES[1] else [NAMES[line.code]]
    if style == STYLES[0]:
        return [datetime.datetime(YEAR, line.month, line.day), number, line.description, line.code, *name, *item,
                line.debit or None, line.credit or None]
    if style == STYLES[1]:
        return [line.month, line.day, line.number, line.description, line.code, *name, *item, line.debit, line.credit]
    date = f"{YEAR}/{line.month:02d}/{line.day:02d}"
    kind = [] if detail else ["记"]
    return [date, *kind, f"{line.number:04d}", line.description, line.code, *name, *item,
            _money_text(line.debit), _money_text(line.credit)]


def _journal_books(style):
    lines = journal_lines()
    if style == STYLES[0]:
        header = ["日期", "凭证字号", "摘要", "科目编码", "科目名称", "借方金额", "贷方金额"]
        titles = ["记账时间", "凭证编号", "业务说明", "科目编号", "科目名称", "借方发生额", "贷方发生额"]
        first = [l for l in lines if l.month < 3]
        rows1 = [["序时账"] + [None] * 6, header] + [_journal_cells(style, l, False) for l in first]
        rows1.append([None, None, "合计", None, None, sum(l.debit for l in first), sum(l.credit for l in first)])
        rows2 = [header] + [_journal_cells(style, l, False) for l in lines if l.month == 3]
        return [Book(JOURNAL, "序时账-1.xlsx", "序时账", rows1, titles, 2, 1, year=YEAR),
                Book(JOURNAL, "序时账-2.xlsx", "序时账", rows2, titles, 1, 0, year=YEAR)]
    if style == STYLES[1]:
        header = ["月", "日", "凭证号", "摘要", "科目编码", "科目名称", "借方", "贷方"]
        titles = ["会计月", "会计日", "凭证编号", "业务说明", "科目编号", "科目名称", "借方发生额", "贷方发生额"]
        rows = [header] + [_journal_cells(style, l, False) for l in lines]
        return [Book(JOURNAL, "序时账.xlsx", "序时账", rows, titles, 1, 0, fields={"year": YEAR})]
    header = ["日期", "凭证种类", "凭证号", "摘要", "科目编码", "科目名称", "借方金额", "贷方金额"]
    titles = ["记账时间", "凭证种类", "凭证编号", "业务说明", "科目编号", "科目名称", "借方发生额", "贷方发生额"]
    rows = [["序时账"] + [None] * 7, header] + [_journal_cells(style, l, False) for l in lines]
    return [Book(JOURNAL, "序时账.xlsx", "序时账", rows, titles, 2, 0, year=YEAR)]


def _detail_book(style):
    lines = [l for l in journal_lines() if l.item]
    if style == STYLES[0]:
        header = ["日期", "凭证字号", "摘要", "科目编码", "科目名称", "核算项目ID", "核算项目名称", "借方金额", "贷方金额"]
        titles = ["记账时间", "凭证编号", "业务说明", "科目编号", "科目名称", "核算项目ID", "核算项目名称", "借方发生额",
                  "贷方发生额"]
        rows = [header] + [_journal_cells(style, l, True) for l in lines]
        return Book(DETAIL, "辅助明细账.xlsx", "明细账", rows, titles, 1, 0, year=YEAR)
    if style == STYLES[1]:
        header = ["月", "日", "凭证号", "摘要", "科目编码", "核算项目ID", "核算项目名称", "借方", "贷方"]
        titles = ["会计月", "会计日", "凭证编号", "业务说明", "科目编号", "核算项目ID", "核算项目名称", "借方发生额",
                  "贷方发生额"]
        rows = [header] + [_journal_cells(style, l, True) for l in lines]
        return Book(DETAIL, "辅助明细账.xlsx", "明细账", rows, titles, 1, 0, fields={"year": YEAR})
    # 核算项目编码 is found by no option: the detection leaves it "不适用" and the user maps it.
    header = ["日期", "凭证号", "摘要", "科目编码", "科目名称", "核算项目编码", "核算项目名称", "借方金额", "贷方金额"]
    titles = ["记账时间", "凭证编号", "业务说明", "科目编号", "科目名称", "不适用", "核算项目名称", "借方发生额", "贷方发生额"]
    rows = [["辅助明细账"] + [None] * 8, header] + [_journal_cells(style, l, True) for l in lines]
    return Book(DETAIL, "辅助明细账.xlsx", "明细账", rows, titles, 2, 0, year=YEAR, changes={5: "核算项目ID"})


def _auxiliary_book(style):
    bal = _item_balances()
    keys = sorted(bal)
    if style == STYLES[0]:
        rows = [["科目编码", "科目名称", "核算项目编号", "核算项目名称", "期初借方余额", "期初贷方余额", "本期借方发生额",
                 "本期贷方发生额", "期末借方余额", "期末贷方余额"]]
        for code, item in keys:
            o, d, c, e = bal[(code, item)]
            rows.append([code, NAMES[code], item, ITEMS[item], *_sides(o), d, c, *_sides(e)])
        titles = ["科目编号", "科目名称", "核算项目编号", "核算项目名称", "期初借方", "期初贷方", "借方发生额", "贷方发生额",
                  "期末借方", "期末贷方"]
        return Book(AUXILIARY, "辅助科目余额表.xlsx", "辅助余额", rows, titles, 1, 0)
    if style == STYLES[1]:
        rows = [["科目编码", "科目名称", "核算项目编号", "核算项目名称", "期初方向", "期初余额", "本期借方发生额",
                 "本期贷方发生额", "期末方向", "期末余额"]]
        for code, item in keys:
            o, d, c, e = bal[(code, item)]
            rows.append([code, NAMES[code], item, ITEMS[item], _word(o), abs(o), d, c, _word(e), abs(e)])
        titles = ["科目编号", "科目名称", "核算项目编号", "核算项目名称", "期初方向", "期初数", "借方发生额", "贷方发生额",
                  "期末方向", "期末数"]
        return Book(AUXILIARY, "辅助科目余额表.xlsx", "辅助余额", rows, titles, 1, 0)
    rows = [["核算项目余额表"] + [None] * 7,
            ["科目编码", "科目名称", "核算项目编码", "核算项目名称", "期初余额", "本期借方发生额", "本期贷方发生额", "期末余额"]]
    for code, item in keys:
        o, d, c, e = bal[(code, item)]
        rows.append([code, NAMES[code], item, ITEMS[item], o, d, c, e])
    titles = ["科目编号", "科目名称", "核算项目编号", "核算项目名称", "期初数", "借方发生额", "贷方发生额", "期末数"]
    return Book(AUXILIARY, "辅助科目余额表.xlsx", "辅助余额", rows, titles, 2, 0)


def books(style):
    """The books of one style, balance table first."""
    return [_balance_book(style), *_journal_books(style), _auxiliary_book(style), _detail_book(style)]


def write_book(book, folder):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = book.sheet
    for row in book.rows:
        ws.append(row)
    for row in ws.iter_rows():
        for cell in row:
            if isinstance(cell.value, datetime.datetime):
                cell.number_format = "yyyy-mm-dd"
    path = os.path.join(folder, book.file_name)
    wb.save(path)
    return path


def write_books(style, folder):
    """Writes the books of `style` into `folder` (made when missing); returns them with
    their paths as {path: book}."""
    os.makedirs(folder, exist_ok=True)
    return {write_book(b, folder): b for b in books(style)}


def expected_counts(style):
    """Rows of each output kind and the sums of the movements the output must hold."""
    lines = journal_lines()
    detail = [l for l in lines if l.item]
    return {
        "科目余额表": len(ACCOUNTS),
        "凭证表": len(lines),
        "核算项目余额表": len(ITEM_OPENING),
        "核算项目明细表": len(detail),
        "journal_debit": round(sum(l.debit for l in lines), 2),
        "detail_debit": round(sum(l.debit for l in detail), 2),
    }
