#!/usr/bin/python3
"""Writes the deterministic 60,000-row journal that bench_read_xls reads.

The rows are generated into an .xlsx with python3-xlsxwriter and saved as .xls by
LibreOffice, as bookkeeping exports reach auditors.

    /usr/bin/python3 bench/make_journal_xls.py build/bench/journal.xls
"""
import datetime
import os
import random
import shutil
import subprocess
import sys
import tempfile

import xlsxwriter

ROWS = 60000
HEADER = ["日期", "凭证字号", "摘要", "科目编码", "科目名称", "借方金额", "贷方金额", "方向", "余额",
          "制单人", "审核人", "附件数"]
ACCOUNTS = [("1001", "库存现金"), ("1002.01", "银行存款-工商银行"), ("1122.03", "应收账款-华东客户"),
            ("2202.01", "应付账款-材料供应商"), ("6001", "主营业务收入"), ("6602.05", "管理费用-差旅费"),
            ("2221.01.02", "应交税费-应交增值税-进项税额"), ("5001.01", "生产成本-直接材料")]
SUMMARIES = ["收到货款", "支付材料款", "报销差旅费", "计提工资", "结转成本", "销售商品", "购入固定资产",
             "支付水电费"]
PEOPLE = ["张三", "李四", "王五", "赵六"]


def write_xlsx(path):
    rng = random.Random(20240601)
    wb = xlsxwriter.Workbook(path, {"constant_memory": True})
    ws = wb.add_worksheet("序时账")
    date_format = wb.add_format({"num_format": "yyyy-mm-dd"})
    money = wb.add_format({"num_format": "#,##0.00"})
    ws.write_row(0, 0, HEADER)
    balance = 0.0
    day = datetime.date(2023, 1, 1)
    for r in range(1, ROWS + 1):
        if r % 200 == 0:
            day += datetime.timedelta(days=1)
        code, name = rng.choice(ACCOUNTS)
        amount = round(rng.uniform(1, 500000), 2)
        debit = rng.random() < 0.5
        balance += amount if debit else -amount
        ws.write_datetime(r, 0, datetime.datetime.combine(day, datetime.time()), date_format)
        ws.write_string(r, 1, f"记-{(r - 1) // 4 + 1:05d}")
        ws.write_string(r, 2, f"{rng.choice(SUMMARIES)} {rng.randint(1, 9999)}号")
        ws.write_string(r, 3, code)
        ws.write_string(r, 4, name)
        if debit:
            ws.write_number(r, 5, amount, money)
        else:
            ws.write_number(r, 6, amount, money)
        ws.write_string(r, 7, "借" if balance >= 0 else "贷")
        ws.write_number(r, 8, round(balance, 2), money)
        ws.write_string(r, 9, rng.choice(PEOPLE))
        ws.write_string(r, 10, rng.choice(PEOPLE))
        ws.write_number(r, 11, rng.randint(0, 5))
    wb.close()


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "journal.xls"
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "journal.xlsx")
        write_xlsx(src)
        profile = os.path.join(tmp, "profile")
        subprocess.run(["soffice", f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to",
                        "xls:MS Excel 97", "--outdir", tmp, src], check=True, capture_output=True)
        shutil.move(os.path.join(tmp, "journal.xls"), out)
    print(out)


if __name__ == "__main__":
    main()
