/*
 * Decodes the argument records ClearingBalance, ColumnsObject and Borrowing from parsed simdjson
 * elements, and encodes ExcelData as JSON text. Each record type has a constant table of Field
 * entries; each entry gives a key, whether the key may be absent, and a decoder that stores into
 * one member through a pointer-to-member template. decode_record drives a table by key for the
 * object form and by position for the array form. Integers are range-checked against the member's
 * type. Every failure names the JSON value found and what was expected.
 */
#include "engine/payload.h"

#include <array>
#include <charconv>
#include <limits>
#include <string_view>

#include "engine/json_text.h"

namespace varnetta::engine {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The resulting text reads, for example, "invalid type: string \"2022\", expected u32".
EngineError invalid_type(element value, std::string_view expected) {
  return EngineError{"invalid type: " + describe_json_value(value) + ", expected " + std::string(expected)};
}

// Only values simdjson types as INT64 or UINT64 are accepted, so a double such as 2022.0 is an
// invalid type. For example, -1 into uint32_t fails std::in_range and gives "invalid value:
// integer `-1`, expected u32". An unsigned value cannot be below any minimum, so only the maximum
// is checked for it.
template <class Int>
Result<Int> decode_integer(element value, std::string_view expected) {
  using Limits = std::numeric_limits<Int>;
  switch (value.type()) {
    case element_type::INT64: {
      int64_t v = value.get_int64().value_unsafe();
      if (std::in_range<Int>(v)) return static_cast<Int>(v);
      return fail("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(expected));
    }
    case element_type::UINT64: {
      uint64_t v = value.get_uint64().value_unsafe();
      if (v <= static_cast<uint64_t>(Limits::max())) return static_cast<Int>(v);
      return fail("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(expected));
    }
    default: return std::unexpected(invalid_type(value, expected));
  }
}

// Numbers and other values are not turned into text; anything but a JSON string fails with
// "expected a string".
Result<std::string> decode_text(element value) {
  if (value.type() != element_type::STRING) return std::unexpected(invalid_type(value, "a string"));
  return std::string(value.get_string().value_unsafe());
}

// One field of a record: its JSON key, whether it may be left out (an optional field,
// which is then none), and how its value is stored into the record.
template <class Record>
struct Field {
  // The key is compared exactly against each object member's key.
  std::string_view key;
  bool optional;
  // Stores the decoded value into its member of the record, or returns the error without storing.
  Result<void> (*decode)(element, Record&);
};

// The record parameter is generic, so its type is deduced when a table converts text_field<&X::m>
// to its Field's function pointer.
template <auto Member>
Result<void> text_field(element value, auto& record) {
  auto text = decode_text(value);
  if (!text) return std::unexpected(text.error());
  record.*Member = std::move(*text);
  return {};
}

// The extra `expected` text does not fit Field's decoder signature, so each table wraps
// integer_field in a lambda that supplies it.
template <class Int, auto Member>
Result<void> integer_field(element value, auto& record, std::string_view expected) {
  auto number = decode_integer<Int>(value, expected);
  if (!number) return std::unexpected(number.error());
  record.*Member = *number;
  return {};
}

template <class Int, auto Member>
Result<void> optional_integer_field(element value, auto& record, std::string_view expected) {
  // JSON null sets the member to none; any other value must be an in-range integer.
  if (value.type() == element_type::NULL_VALUE) {
    record.*Member = std::nullopt;
    return {};
  }
  return integer_field<Int, Member>(value, record, expected);
}

// Decodes a record from its object form or its array form (fields in declared order).
template <class Record, size_t N>
Result<Record> decode_record(element value, std::string_view name, const std::array<Field<Record>, N>& fields,
                             std::string_view length_expectation) {
  // Value-initialising the record means an optional field that is left out stays none.
  Record record{};
  if (value.type() == element_type::OBJECT) {
    // Members are decoded in document order, so the first bad value decides the error. A repeated
    // key fails, and a key that matches no field is skipped.
    std::array<bool, N> seen{};
    simdjson::dom::object object = value.get_object().value_unsafe();
    for (auto member : object) {
      for (size_t i = 0; i < N; ++i) {
        if (member.key != fields[i].key) continue;
        if (seen[i]) return fail("duplicate field `" + std::string(fields[i].key) + "`");
        if (auto ok = fields[i].decode(member.value, record); !ok) return std::unexpected(ok.error());
        seen[i] = true;
        break;
      }
    }
    for (size_t i = 0; i < N; ++i) {
      if (!seen[i] && !fields[i].optional) return fail("missing field `" + std::string(fields[i].key) + "`");
    }
    return record;
  }
  if (value.type() == element_type::ARRAY) {
    size_t count = 0;
    simdjson::dom::array array = value.get_array().value_unsafe();
    // Position i fills field i, so an optional field must still be present in the array form, but
    // null is accepted for the optional integers. Elements past N are only counted. For
    // ClearingBalance, 6 elements give "invalid length 6, expected struct ClearingBalance with 7
    // elements", and 8 elements give "expected fewer elements in array".
    for (element item : array) {
      if (count < N) {
        if (auto ok = fields[count].decode(item, record); !ok) return std::unexpected(ok.error());
      }
      ++count;
    }
    if (count < N)
      return fail("invalid length " + std::to_string(count) + ", expected " + std::string(length_expectation));
    if (count > N) return fail("invalid length " + std::to_string(count) + ", expected fewer elements in array");
    return record;
  }
  // Any other JSON type gives, for example, "invalid type: string \"x\", expected struct
  // Borrowing".
  return std::unexpected(invalid_type(value, "struct " + std::string(name)));
}

// The table's order is the array form's order. Year and after_num must fit u32 and before_num must
// fit i64, and each of these three may be absent or null.
const std::array<Field<ClearingBalance>, 7> kClearingFields{{
    {"year", true,
     [](element v, ClearingBalance& r) {
       return optional_integer_field<uint32_t, &ClearingBalance::year>(v, r, "u32");
     }},
    {"account_num", false, text_field<&ClearingBalance::account_num>},
    {"account_name", false, text_field<&ClearingBalance::account_name>},
    {"before_num", true,
     [](element v, ClearingBalance& r) {
       return optional_integer_field<int64_t, &ClearingBalance::before_num>(v, r, "i64");
     }},
    {"after_num", true,
     [](element v, ClearingBalance& r) {
       return optional_integer_field<uint32_t, &ClearingBalance::after_num>(v, r, "u32");
     }},
    {"column_name", false, text_field<&ClearingBalance::column_name>},
    {"keywords", false, text_field<&ClearingBalance::keywords>},
}};

// All five keys are required; a negative dataKey fails the u32 range check.
const std::array<Field<ColumnsObject>, 5> kColumnsFields{{
    {"background", false, text_field<&ColumnsObject::background>},
    {"dataKey", false,
     [](element v, ColumnsObject& r) { return integer_field<uint32_t, &ColumnsObject::dataKey>(v, r, "u32"); }},
    {"title", false, text_field<&ColumnsObject::title>},
    {"label", false, text_field<&ColumnsObject::label>},
    {"width", false,
     [](element v, ColumnsObject& r) { return integer_field<int32_t, &ColumnsObject::width>(v, r, "i32"); }},
}};

const std::array<Field<Borrowing>, 1> kBorrowingFields{{
    {"borrowing", false, text_field<&Borrowing::borrowing>},
}};

// A list with no document decodes to an empty vector, not to an error.
template <class Record, Result<Record> (*Decode)(element)>
Result<std::vector<Record>> decode_list(const JsonList& list) {
  std::vector<Record> records;
  if (!list.doc) return records;
  records.reserve(list.size());
  for (element item : list.value) {
    auto record = Decode(item);
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace

std::string describe_json_value(element value) {
  switch (value.type()) {
    case element_type::NULL_VALUE: return "null";
    case element_type::BOOL: return value.get_bool().value_unsafe() ? "boolean `true`" : "boolean `false`";
    case element_type::INT64: return "integer `" + std::to_string(value.get_int64().value_unsafe()) + "`";
    case element_type::UINT64: return "integer `" + std::to_string(value.get_uint64().value_unsafe()) + "`";
    case element_type::DOUBLE: {
      char buffer[64];
      // to_chars gives the shortest text that reads back to the same double; if it fails, the text
      // is empty. The 'n' in the search catches "inf" and "nan", and 'e' and 'E' catch exponents
      // such as 1e+20, so these get no ".0".
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value.get_double().value_unsafe());
      std::string text(buffer, ec == std::errc() ? end : buffer);
      // A float always shows it is one: 2022.0, not 2022.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case element_type::STRING: return "string " + json_string(value.get_string().value_unsafe());
    case element_type::ARRAY: return "sequence";
    case element_type::OBJECT: return "map";
  }
  return "value";
}

Result<ClearingBalance> decode_clearing_balance(element value) {
  return decode_record(value, "ClearingBalance", kClearingFields, "struct ClearingBalance with 7 elements");
}

Result<ColumnsObject> decode_columns_object(element value) {
  return decode_record(value, "ColumnsObject", kColumnsFields, "struct ColumnsObject with 5 elements");
}

Result<Borrowing> decode_borrowing(element value) {
  return decode_record(value, "Borrowing", kBorrowingFields, "struct Borrowing with 1 element");
}

Result<std::vector<ColumnsObject>> decode_columns(const JsonList& list) {
  return decode_list<ColumnsObject, decode_columns_object>(list);
}

Result<std::vector<Borrowing>> decode_borrowings(const JsonList& list) {
  return decode_list<Borrowing, decode_borrowing>(list);
}

// Only file_path is checked for UTF-8 here; the keys are always written in the same order.
Result<std::string> encode_excel_data(const ExcelData& data) {
  if (!is_valid_utf8(data.file_path)) return fail("path contains invalid UTF-8 characters");
  std::string out = "{\"file_path\":";
  append_json_string(out, data.file_path);
  out += ",\"sheet_name\":";
  append_json_string(out, data.sheet_name);
  out += ",\"sheet_type\":";
  append_json_string(out, data.sheet_type);
  out += '}';
  return out;
}

// Commas go only between items, so an empty list gives "[]"; the first failing item's error is
// returned in place of the list.
Result<std::string> encode_excel_data_list(const std::vector<ExcelData>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    auto item = encode_excel_data(list[i]);
    if (!item) return item;
    if (i) out += ',';
    out += *item;
  }
  out += ']';
  return out;
}

}  // namespace varnetta::engine
