"""The peer for bench_output_run: python3-xlsxwriter writing the same cells (values, row
numbers and one lookup formula per row, the check formula on the balance sheet) laid out
the same way, 190,000 rows to a sheet, in its constant-memory mode.

    python3 bench/output_xlsxwriter_peer.py [journal rows] [auxiliary rows] [detail rows] [balance rows]

Defaults match bench_output_run: 570,000, 50,000, 300,000 and 5,000. Prints the time."""
import os
import sys
import tempfile
import time

import xlsxwriter

PER_SHEET = 190000
SUMMARIES = ["收到货款", "支付采购款", "计提工资", "报销差旅费", "结转成本", "银行手续费", "收到投资款", "预付租金", "销售商品", "缴纳税费"]
ACCOUNTS = ["1001", "1002", "1122", "1123", "1403", "2202", "2211", "2221", "6001", "6602"]
REF = "'[bench-1.xlsx]科目余额表-1'"


def lookup(key, result, r):
    return '=IF(%s%d="","",INDEX(%s!%s:%s,MATCH(%s%d,%s!B:B,0)))' % (key, r, REF, result, result, key, r, REF)


def journal_rows(sheet, start, count, total):
    for k in range(count):
        i = start + k
        r = k + 5
        month = "%02d" % (1 + i * 12 // total)
        sheet.write_string(r - 1, 0, str(i + 1))
        for c, v in enumerate(["2024-%s-28" % month, "2024", month, "记", "%06d" % (i // 4), str(i % 4 + 1),
                               SUMMARIES[i % 10] + str(i // 4)]):
            sheet.write_string(r - 1, 1 + c, v)
        sheet.write_string(r - 1, 11, ACCOUNTS[(i * 7) % 10])
        sheet.write_formula(r - 1, 12, lookup("L", "C", r))
        sheet.write_number(r - 1, 15, 0.0 if i % 2 else (i * 37 % 1000000) / 100)
        sheet.write_number(r - 1, 16, (i * 37 % 1000000) / 100 if i % 2 else 0.0)


def detail_rows(sheet, start, count, total):
    for k in range(count):
        i = start + k
        r = k + 5
        sheet.write_string(r - 1, 0, str(i + 1))
        for c, v in enumerate(["2024-01-28", "2024", "01", "记", "%06d" % (i // 4), str(i % 4 + 1), "往来" + str(i // 4),
                               "1122"]):
            sheet.write_string(r - 1, 1 + c, v)
        sheet.write_formula(r - 1, 9, lookup("I", "C", r))
        for c, v in enumerate(["01", "客户", "C%d" % (i % 5000), "客户公司%d" % (i % 5000)]):
            sheet.write_string(r - 1, 10 + c, v)
        sheet.write_number(r - 1, 15, float(i % 977))
        sheet.write_number(r - 1, 16, 0.0)


def auxiliary_rows(sheet, count):
    for i in range(count):
        r = i + 5
        sheet.write_string(r - 1, 0, "1122" + str(10000 + i))
        sheet.write_formula(r - 1, 1, lookup("A", "C", r))
        for c, v in enumerate(["01", "客户", "C%d" % i, "客户公司%d" % i]):
            sheet.write_string(r - 1, 2 + c, v)
        sheet.write_formula(r - 1, 6, lookup("A", "F", r))
        for c, v in enumerate([i, i / 2, i / 4, i * 1.25]):
            sheet.write_number(r - 1, 7 + c, float(v))


def balance_rows(sheet, count):
    for i in range(count):
        r = i + 5
        sheet.write_string(r - 1, 0, str(i + 1))
        sheet.write_string(r - 1, 1, str(100000 + i))
        sheet.write_string(r - 1, 2, "科目%d" % i)
        sheet.write_string(r - 1, 5, "借" if i % 3 else "贷")
        for c, v in enumerate([i * 1.25, i * 0.5, i * 0.25, i * 1.5]):
            sheet.write_number(r - 1, 6 + c, v)
        sheet.write_formula(r - 1, 10, '=IF(F%d="借",IF(ABS(G%d+H%d-I%d-J%d)<0.01,"","不平衡"),IF(ABS(G%d-H%d+I%d-J%d)<0.01,"","不平衡"))'
                            % ((r,) * 9))


def parts(total):
    return [(k * PER_SHEET, min(PER_SHEET, total - k * PER_SHEET)) for k in range(total // PER_SHEET + 1)]


def main():
    args = [int(a) for a in sys.argv[1:]]
    journal, auxiliary, detail, balance = (args + [570000, 50000, 300000, 5000][len(args):])[:4]
    folder = tempfile.mkdtemp(prefix="varnetta-peer-")
    start = time.monotonic()
    # The same layout as the run: three journal sheets to a file, then two of each auxiliary kind.
    sheets = [("科目余额表-1", lambda s: balance_rows(s, balance))]
    sheets += [("凭证表-%d" % (k + 1), lambda s, a=a, n=n: journal_rows(s, a, n, journal))
               for k, (a, n) in enumerate(parts(journal))]
    sheets += [("核算项目余额表-%d" % (k + 1), lambda s, n=n: auxiliary_rows(s, n)) for k, (a, n) in enumerate(parts(auxiliary))]
    sheets += [("核算项目明细表-%d" % (k + 1), lambda s, a=a, n=n: detail_rows(s, a, n, detail))
               for k, (a, n) in enumerate(parts(detail))]
    files, book, in_book = 0, None, 0
    for name, fill in sheets:
        if book is None or (name.startswith("凭证表") and in_book == 4):
            if book:
                book.close()
            files += 1
            book = xlsxwriter.Workbook(os.path.join(folder, "peer-%d.xlsx" % files), {"constant_memory": True})
            in_book = 0
        fill(book.add_worksheet(name))
        in_book += 1
    book.close()
    seconds = time.monotonic() - start
    size = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder))
    for f in os.listdir(folder):
        os.remove(os.path.join(folder, f))
    os.rmdir(folder)
    print("python3-xlsxwriter: %d files, %.1f MB, %.2f s" % (files, size / 1e6, seconds))


if __name__ == "__main__":
    main()
