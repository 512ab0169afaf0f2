#!/usr/bin/python3
"""Writes a deterministic journal workbook for the reading benchmark.

    make_journal.py OUT.xlsx [ROWS]

ROWS data rows (default 500,000) under a header, 12 columns: date, period, voucher kind,
voucher number, line, description, account code, account name, debit, credit, currency,
preparer. Texts go to the shared strings table and dates carry a date style, as a
spreadsheet program writes them. Same arguments, same bytes.
"""
import random
import sys
import zipfile

HEADER = ["日期", "期间", "凭证字", "凭证号", "分录号", "摘要", "科目编码", "科目名称", "借方金额", "贷方金额", "币别", "制单人"]
ACCOUNTS = [("1001", "库存现金"), ("1002.01", "银行存款-工商银行"), ("1002.02", "银行存款-建设银行"),
            ("1122.01", "应收账款-客户"), ("1405", "库存商品"), ("2202.01", "应付账款-供应商"),
            ("2211.01", "应付职工薪酬-工资"), ("2221.01.01", "应交税费-应交增值税-进项税额"),
            ("6001", "主营业务收入"), ("6401", "主营业务成本"), ("6601.03", "销售费用-差旅费"),
            ("6602.01", "管理费用-办公费")]
VERBS = ["收到", "支付", "报销", "计提", "结转", "购买", "销售", "预付", "归还", "缴纳"]
THINGS = ["货款", "差旅费", "办公用品", "工资", "增值税", "房租", "水电费", "运费", "广告费", "借款利息"]
WHO = ["华东公司", "星河贸易", "明远科技", "张三", "李四", "王五", "蓝海物流", "中信建材"]
PREPARERS = ["张会计", "李出纳", "王主管"]


def col_name(i):
    return "ABCDEFGHIJKL"[i]


def main():
    out = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 500_000
    rnd = random.Random(20230315)
    strings, index = [], {}

    def sst(text):
        i = index.get(text)
        if i is None:
            i = index[text] = len(strings)
            strings.append(text)
        return i

    def esc(text):
        return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")

    parts = ['<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
             '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
             f'<dimension ref="A1:L{rows + 1}"/><sheetData>']
    cells = "".join(f'<c r="{col_name(i)}1" t="s"><v>{sst(h)}</v></c>' for i, h in enumerate(HEADER))
    parts.append(f'<row r="1" spans="1:12">{cells}</row>')
    serial, voucher, line = 44927, 1, 0
    for r in range(2, rows + 2):
        if line == 0 or rnd.random() < 0.3:
            voucher += 1
            line = 0
            if rnd.random() < 0.02:
                serial += 1
        line += 1
        code, name = ACCOUNTS[rnd.randrange(len(ACCOUNTS))]
        desc = f"{VERBS[rnd.randrange(10)]}{WHO[rnd.randrange(8)]}{THINGS[rnd.randrange(10)]}{rnd.randrange(300)}号"
        amount = f"{rnd.randrange(1, 10_000_000) / 100:.2f}".rstrip("0").rstrip(".")
        debit = rnd.random() < 0.5
        period = f"2023-{(serial - 44927) // 30 % 12 + 1:02d}"
        row = (f'<row r="{r}" spans="1:12">'
               f'<c r="A{r}" s="1"><v>{serial}</v></c>'
               f'<c r="B{r}" t="s"><v>{sst(period)}</v></c>'
               f'<c r="C{r}" t="s"><v>{sst("记")}</v></c>'
               f'<c r="D{r}"><v>{voucher}</v></c>'
               f'<c r="E{r}"><v>{line}</v></c>'
               f'<c r="F{r}" t="s"><v>{sst(desc)}</v></c>'
               f'<c r="G{r}" t="s"><v>{sst(code)}</v></c>'
               f'<c r="H{r}" t="s"><v>{sst(name)}</v></c>'
               f'<c r="I{r}" s="2"><v>{amount if debit else 0}</v></c>'
               f'<c r="J{r}" s="2"><v>{0 if debit else amount}</v></c>'
               f'<c r="K{r}" t="s"><v>{sst("人民币")}</v></c>'
               f'<c r="L{r}" t="s"><v>{sst(PREPARERS[voucher % 3])}</v></c></row>')
        parts.append(row)
    parts.append("</sheetData></worksheet>")
    sheet = "".join(parts)
    shared = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
              f'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="{len(strings)}" '
              f'uniqueCount="{len(strings)}">' + "".join(f"<si><t>{esc(s)}</t></si>" for s in strings) + "</sst>")
    ns = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    files = {
        "[Content_Types].xml": '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
        '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
        '<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
        '<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
        "</Types>",
        "_rels/.rels": f'<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        f'<Relationship Id="rId1" Type="{rel}/officeDocument" Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml": f'<?xml version="1.0" encoding="UTF-8"?><workbook {ns} xmlns:r="{rel}"><sheets>'
        '<sheet name="序时账" sheetId="1" r:id="rId1"/></sheets></workbook>',
        "xl/_rels/workbook.xml.rels": f'<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        f'<Relationship Id="rId1" Type="{rel}/worksheet" Target="worksheets/sheet1.xml"/>'
        f'<Relationship Id="rId2" Type="{rel}/sharedStrings" Target="sharedStrings.xml"/>'
        f'<Relationship Id="rId3" Type="{rel}/styles" Target="styles.xml"/></Relationships>',
        "xl/styles.xml": f'<?xml version="1.0" encoding="UTF-8"?><styleSheet {ns}>'
        '<numFmts count="1"><numFmt numFmtId="164" formatCode="yyyy-mm-dd"/></numFmts>'
        '<fonts count="1"><font><sz val="11"/><name val="宋体"/></font></fonts>'
        '<fills count="1"><fill><patternFill patternType="none"/></fill></fills>'
        '<borders count="1"><border/></borders><cellStyleXfs count="1"><xf numFmtId="0"/></cellStyleXfs>'
        '<cellXfs count="3"><xf numFmtId="0"/><xf numFmtId="164" applyNumberFormat="1"/><xf numFmtId="4" applyNumberFormat="1"/></cellXfs>'
        "</styleSheet>",
        "xl/worksheets/sheet1.xml": sheet,
        "xl/sharedStrings.xml": shared,
    }
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for name, text in files.items():
            info = zipfile.ZipInfo(name, date_time=(2023, 3, 15, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, text.encode("utf-8"))


if __name__ == "__main__":
    main()
