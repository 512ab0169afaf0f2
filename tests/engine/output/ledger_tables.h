/*
 * table_of adds named columns to a LedgerTable in order. The four table builders derive every cell
 * from the row index, so a test can predict any cell. Journal and auxiliary detail lines meet
 * through the 比较 key, a tag followed by the line index. RecordingSink keeps each emitted event
 * with its payload decoded from a JSON string, behind a mutex, and can pass each event to a
 * callback as it arrives.
 */
#pragma once
// Cleaned tables of the four kinds, as the cleanings leave them in the stores, built
// from a few numbers, and a sink that records the events of an output run.
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "engine/event_sink.h"
#include "engine/table.h"

namespace varnetta::engine::output::testing {

using Named = std::vector<std::pair<std::string, ColumnPtr>>;

inline LedgerTable table_of(Named columns) {
  LedgerTable t;
  for (auto& [name, column] : columns) {
    auto added = t.add_column(name, std::move(column));
    // A refused column is reported on stderr and left out, so the test fails on its own checks
    // rather than here.
    if (!added) std::fprintf(stderr, "table_of: %s\n", added.error().text.c_str());
  }
  return t;
}

template <class F>
ColumnPtr text_column(size_t rows, F&& value) {
  TextColumnBuilder b(rows);
  // Every cell is present, and value(i) gives row i's text.
  for (size_t i = 0; i < rows; ++i) b.append(std::optional<std::string>(value(i)));
  return b.finish();
}

inline ColumnPtr same_text(size_t rows, std::string value) {
  // The lambda holds value by reference, which lasts because text_column calls it before
  // returning.
  return text_column(rows, [&](size_t) { return value; });
}

template <class F>
ColumnPtr amount_column(size_t rows, F&& value) {
  std::vector<double> v(rows);
  for (size_t i = 0; i < rows; ++i) v[i] = value(i);
  return Column::make_f64(std::move(v));
}

inline std::string padded(size_t n, int width = 6) {
  char buf[32];
  // Left-pads with zeros to width, so padded(3) is "000003"; a wider number keeps all its digits.
  std::snprintf(buf, sizeof buf, "%0*zu", width, n);
  return buf;
}

// Balance table of the signed style: accounts 1001, 1002, ...
inline LedgerTable balance_table(size_t rows = 2) {
  // Every amount column of row i holds i + 1, so row 0 gives 1.
  auto amount = [](size_t i) { return double(i) + 1; };
  return table_of({{"科目编号", text_column(rows, [](size_t i) { return std::to_string(1001 + i); })},
                   {"科目名称", text_column(rows, [](size_t i) { return "科目" + std::to_string(i); })},
                   {"借贷方向", same_text(rows, "借")},
                   {"期初数", amount_column(rows, amount)},
                   {"借方发生额", amount_column(rows, amount)},
                   {"贷方发生额", amount_column(rows, amount)},
                   {"期末数", amount_column(rows, amount)}});
}

// A cleaned journal: two lines to a voucher, line keys "<tag><line>". `summary` gives the
// 业务说明 of line i (all present by default).
inline LedgerTable journal_table(size_t rows, const std::string& tag = "k",
                                 std::function<std::optional<std::string>(size_t)> summary = {}) {
  std::vector<int32_t> numbers(rows);
  // 编号 runs 1, 2, 1, 2, and 凭证编号 is padded(i / 2). So rows 0 and 1 form voucher 000000, and rows 2
  // and 3 form voucher 000001.
  for (size_t i = 0; i < rows; ++i) numbers[i] = int32_t(i % 2 + 1);
  TextColumnBuilder summaries(rows);
  // A summary function returning nullopt leaves that 业务说明 cell null.
  for (size_t i = 0; i < rows; ++i) summaries.append(summary ? summary(i) : std::optional<std::string>("摘要"));
  return table_of({{"记账时间", same_text(rows, "2024-01-31")},
                   {"会计年", same_text(rows, "2024")},
                   {"会计月", same_text(rows, "01")},
                   {"凭证种类", same_text(rows, "记")},
                   {"凭证编号", text_column(rows, [](size_t i) { return padded(i / 2); })},
                   {"业务说明", summaries.finish()},
                   {"科目编号", same_text(rows, "1001")},
                   {"借方发生额", amount_column(rows, [](size_t i) { return double(i); })},
                   {"贷方发生额", amount_column(rows, [](size_t) { return 0.0; })},
                   {"编号", Column::make_i32(std::move(numbers))},
                   {"比较", text_column(rows, [&](size_t i) { return tag + std::to_string(i); })}});
}

// Auxiliary balance of the signed style; `codes` are the 科目编号 of its rows.
inline LedgerTable auxiliary_balance_table(const std::vector<std::string>& codes) {
  size_t rows = codes.size();
  auto amount = [](size_t i) { return double(i); };
  return table_of({{"科目编号", text_column(rows, [&](size_t i) { return codes[i]; })},
                   {"核算项目类型编号", same_text(rows, "01")},
                   {"核算项目类型名称", same_text(rows, "客户")},
                   {"核算项目编号", text_column(rows, [](size_t i) { return "C" + std::to_string(i); })},
                   {"核算项目名称", same_text(rows, "甲公司")},
                   {"期初数", amount_column(rows, amount)},
                   {"借方发生额", amount_column(rows, amount)},
                   {"贷方发生额", amount_column(rows, amount)},
                   {"期末数", amount_column(rows, amount)}});
}

inline LedgerTable auxiliary_balance_rows(size_t rows) {
  std::vector<std::string> codes;
  // Codes are "1122" followed by three digits, "1122000" for row 0.
  for (size_t i = 0; i < rows; ++i) codes.push_back("1122" + padded(i, 3));
  return auxiliary_balance_table(codes);
}

// A cleaned auxiliary detail ledger whose line keys are `keys`, all in one voucher, so
// the 编号 each line gets from the journal decides its place.
inline LedgerTable auxiliary_detail_table(const std::vector<std::string>& keys) {
  size_t rows = keys.size();
  // All rows share voucher 000000 and code 1122, so only the 比较 keys tie each line to a journal
  // line.
  return table_of({{"记账时间", same_text(rows, "2024-01-31")},
                   {"会计年", same_text(rows, "2024")},
                   {"会计月", same_text(rows, "01")},
                   {"凭证种类", same_text(rows, "记")},
                   {"凭证编号", same_text(rows, padded(0))},
                   {"业务说明", same_text(rows, "摘要")},
                   {"科目编号", same_text(rows, "1122")},
                   {"核算项目类型编号", same_text(rows, "01")},
                   {"核算项目类型名称", same_text(rows, "客户")},
                   {"核算项目ID", text_column(rows, [](size_t i) { return "C" + std::to_string(i); })},
                   {"核算项目名称", same_text(rows, "甲公司")},
                   {"借方发生额", amount_column(rows, [](size_t i) { return double(i); })},
                   {"贷方发生额", amount_column(rows, [](size_t) { return 0.0; })},
                   {"比较", text_column(rows, [&](size_t i) { return keys[i]; })}});
}

// Detail lines matching journal lines 0 .. rows - 1 of journal_table(tag).
inline LedgerTable auxiliary_detail_rows(size_t rows, const std::string& tag = "k") {
  std::vector<std::string> keys;
  for (size_t i = 0; i < rows; ++i) keys.push_back(tag + std::to_string(i));
  return auxiliary_detail_table(keys);
}

struct Event {
  std::string name;
  std::string text;  // the payload's string
  // Equality compares both name and text.
  bool operator==(const Event&) const = default;
};

inline std::string string_of(const std::string& json) {
  simdjson::dom::parser parser;
  std::string_view s;
  // A payload that is not a JSON string becomes a marker holding the raw JSON, so a comparison
  // fails showing it.
  if (parser.parse(json).get_string().get(s)) return "<not a JSON string: " + json + ">";
  return std::string(s);
}

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    // The lock is still held while on_event runs, so a callback must not call events() or texts(),
    // which lock the same mutex.
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), string_of(payload_json)});
    if (on_event) on_event(events_.back());
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers can read it while a run goes on emitting.
    return events_;
  }
  std::vector<std::string> texts(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.name == name) out.push_back(e.text);
    return out;
  }
  // Called on the run's thread, inside emit.
  std::function<void(const Event&)> on_event;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace varnetta::engine::output::testing
