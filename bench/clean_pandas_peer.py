#!/usr/bin/python3
"""The cleanings' steps in pandas, the peer of bench_clean_tables.

    clean_pandas_peer.py WORK_DIR KIND RUNS

Reads KIND.rows.json, KIND.columns.json, KIND.clearing.json and KIND.style.txt from
WORK_DIR (KIND: journal, detail or balance), runs the table building and the kind's
cleaning RUNS times on the parsed rows and prints one line:
"KIND best_seconds peak_resident_bytes result_rows line_number_sum".
"""
import json
import resource
import sys
import time
import unicodedata

import numpy as np
import pandas as pd


def cell_text(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, str):
        return v
    if isinstance(v, (list, dict)):
        return ""
    return repr(v)


def amounts(s):
    kept = s.str.replace(r"[^\d\-.]", "", regex=True)
    ok = kept.str.fullmatch(r"-?(\d+\.?\d*|\.\d+)")
    v = pd.to_numeric(kept.where(ok), errors="coerce").fillna(0.0).to_numpy(dtype=np.float64)
    return np.sign(v) * np.floor(np.abs(v) * 100 + 0.5) / 100


def build_data_frame(rows, columns, clearing):
    width = len(rows[0])
    df = pd.DataFrame([r[:width] for r in rows])
    for c in df.columns:
        df[c] = df[c].map(cell_text)
    titles = []
    for entry in reversed(columns):
        if entry["label"] == "其他":
            df = df.drop(columns=entry["dataKey"])
        else:
            titles.append(entry["title"])
    df.columns = list(reversed(titles))
    before = clearing.get("before_num") or 0
    after = clearing.get("after_num") or 0
    df = df.iloc[before:]
    df = df.iloc[: max(len(df) - after, 0)]
    code = df["科目编号"]
    df = df[code.notna() & (code != "null") & (code != "")]
    name = clearing.get("column_name") or ""
    if name in df.columns:
        pattern = (clearing.get("keywords") or "").replace("#", "|")
        df = df[~df[name].str.contains(pattern, regex=True)]
    for c in df.columns:
        df[c] = df[c].str.strip(' "')
    for c in ("借方发生额", "贷方发生额"):
        if c in df.columns:
            df[c] = amounts(df[c])
    return df.reset_index(drop=True)


def key_text(s):
    return '"' + s.str.replace("\\", "\\\\", regex=False).str.replace('"', '\\"', regex=False) + '"'


def key_amount(s):
    return "[" + (s + 0.0).map(repr) + "]"


def voucher_lines(df, sort_keys, with_numbers):
    df = df.sort_values(sort_keys, kind="stable").reset_index(drop=True)
    key = (key_text(df["会计月"]) + key_text(df["凭证编号"]) + key_text(df["业务说明"]) + key_text(df["科目编号"])
           + key_amount(df["借方发生额"]) + key_amount(df["贷方发生额"]))
    voucher = df["凭证编号"]
    run = (voucher != voucher.shift()).cumsum()
    if with_numbers:
        df["编号"] = (run.groupby(run).cumcount() + 1).astype(np.int32)
    occurrence = key.groupby([run, key]).cumcount() + 1
    df["比较"] = key + occurrence.astype(str)
    return df


JOURNAL = ["记账时间", "会计年", "会计月", "凭证种类", "凭证编号", "业务说明", "科目编号", "借方发生额", "贷方发生额"]
DETAIL = ["记账时间", "会计年", "会计月", "凭证种类", "凭证编号", "业务说明", "科目编号", "核算项目类型编号",
          "核算项目类型名称", "核算项目ID", "核算项目名称", "借方发生额", "贷方发生额"]
CREDIT = ["累计折旧", "累计摊销", "坏账准备", "跌价准备", "减值准备", "商品进销差价"]
DEBIT = ["进项税额", "销项税额抵减", "已交税金", "减免税额", "出口抵减内销产品应纳税额", "转出未交增值税", "衍生工具",
         "套期工具", "被套期项目", "提取", "应付现金股利或利润", "转作股本的利润", "盈余公积补亏", "利润归还投资", "库存股"]
NUMERIC = {"Nd", "Nl", "No"}


def is_account_code(code):
    return bool(code) and unicodedata.category(code[0]) in NUMERIC and unicodedata.category(code[-1]) in NUMERIC


def clean_journal(rows, columns, clearing, style):
    df = build_data_frame(rows, columns, clearing)[JOURNAL]
    return voucher_lines(df, ["会计月", "凭证种类", "凭证编号"], True)


def clean_detail(rows, columns, clearing, style):
    df = build_data_frame(rows, columns, clearing)[DETAIL]
    return voucher_lines(df, ["会计月", "凭证编号"], False)


def clean_balance(rows, columns, clearing, style):
    df = build_data_frame(rows, columns, clearing)
    df = df[df["科目编号"].map(is_account_code)]
    df = df[df["科目编号"] != df["科目编号"].shift()]
    df = df.sort_values("科目编号", kind="stable").reset_index(drop=True)
    for keywords, direction in ((CREDIT, "贷"), (DEBIT, "借")):
        for k in keywords:
            hit = df["科目名称"].str.contains(k, regex=False)
            if not hit.any():
                continue
            anchor = df["科目编号"][hit.idxmax()]
            under = df["科目编号"].str.startswith(anchor)
            df["借贷方向"] = df["借贷方向"].fillna("").where(~under, direction)
    df = df[df["科目编号"] != df["科目编号"].shift()]
    if style == "余额分借贷两列":
        cols = ["期初余额借方数", "期初余额贷方数", "期末余额借方数", "期末余额贷方数"]
        out = ["科目编号", "科目名称", "借贷方向", "期初余额借方数", "期初余额贷方数", "借方发生额", "贷方发生额",
               "期末余额借方数", "期末余额贷方数"]
    else:
        cols = ["期初数", "期末数"]
        out = ["科目编号", "科目名称", "借贷方向", "期初数", "借方发生额", "贷方发生额", "期末数"]
    for c in cols:
        df[c] = amounts(df[c])
    return df[out]


def main():
    work, kind, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(f"{work}/{kind}.rows.json", encoding="utf-8") as f:
        rows = json.load(f)
    with open(f"{work}/{kind}.columns.json", encoding="utf-8") as f:
        columns = json.load(f)
    with open(f"{work}/{kind}.clearing.json", encoding="utf-8") as f:
        clearing = json.load(f)
    with open(f"{work}/{kind}.style.txt", encoding="utf-8") as f:
        style = f.read()
    clean = {"journal": clean_journal, "detail": clean_detail, "balance": clean_balance}[kind]
    best, result = float("inf"), None
    for _ in range(runs):
        result = None
        t0 = time.perf_counter()
        result = clean(rows, columns, clearing, style)
        best = min(best, time.perf_counter() - t0)
    numbers = int(result["编号"].sum()) if "编号" in result.columns else 0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(kind, f"{best:.6f}", peak, len(result), numbers)


if __name__ == "__main__":
    main()
