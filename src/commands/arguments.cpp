#include "commands/arguments.h"

#include <memory>

namespace varnetta::commands {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

#define VARNETTA_DECODE(target, expr)                  \
  if (auto decoded_ = (expr); decoded_) {              \
    target = std::move(*decoded_);                     \
  } else {                                             \
    return std::unexpected(std::move(decoded_.error())); \
  }

}  // namespace

engine::Result<Arguments> Arguments::parse(std::string_view command, const simdjson::padded_string& text) {
  auto doc = std::make_shared<simdjson::dom::document>();
  // A parser of its own: its buffers are as large as the text and are not kept.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  auto err = parser.parse_into_document(*doc, reinterpret_cast<const uint8_t*>(text.data()), text.size(), false)
                 .get(root);
  if (err) {
    return engine::fail("invalid args for command `" + std::string(command) + "`: " + simdjson::error_message(err));
  }
  return Arguments(command, std::move(doc));
}

engine::EngineError Arguments::error(std::string_view key, const std::string& message) const {
  return engine::EngineError{"invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + message};
}

engine::Result<element> Arguments::find(std::string_view key) const {
  element root = doc_->root();
  std::optional<element> found;
  if (root.type() == element_type::OBJECT) {
    // The last of repeated keys counts, as when the object is read into a map.
    simdjson::dom::object object = root.get_object().value_unsafe();
    for (auto member : object) {
      if (member.key == key) found = member.value;
    }
  }
  if (!found) return std::unexpected(error(key, "missing required key `" + std::string(key) + "`"));
  return *found;
}

engine::Result<std::string> Arguments::text(std::string_view key) const {
  element value;
  VARNETTA_DECODE(value, find(key));
  if (value.type() != element_type::STRING) {
    return std::unexpected(error(key, "invalid type: " + engine::describe_json_value(value) + ", expected a string"));
  }
  return std::string(value.get_string().value_unsafe());
}

engine::Result<bool> Arguments::flag(std::string_view key) const {
  element value;
  VARNETTA_DECODE(value, find(key));
  if (value.type() != element_type::BOOL) {
    return std::unexpected(error(key, "invalid type: " + engine::describe_json_value(value) + ", expected a boolean"));
  }
  return value.get_bool().value_unsafe();
}

engine::Result<engine::JsonArray> Arguments::array(std::string_view key) const {
  element value;
  VARNETTA_DECODE(value, find(key));
  if (value.type() != element_type::ARRAY) {
    return std::unexpected(error(key, "invalid type: " + engine::describe_json_value(value) + ", expected a sequence"));
  }
  return engine::JsonArray{doc_, value.get_array().value_unsafe()};
}

engine::Result<engine::JsonRows> Arguments::rows(std::string_view key) const {
  engine::JsonArray rows;
  VARNETTA_DECODE(rows, array(key));
  size_t index = 0;
  for (element row : rows.value) {
    if (row.type() != element_type::ARRAY) {
      return std::unexpected(error(key, "invalid type: " + engine::describe_json_value(row) +
                                            ", expected a sequence (row " + std::to_string(index) + ")"));
    }
    ++index;
  }
  return rows;
}

engine::Result<engine::JsonList> Arguments::list(std::string_view key) const { return array(key); }

engine::Result<engine::ClearingBalance> Arguments::clearing(std::string_view key) const {
  element value;
  VARNETTA_DECODE(value, find(key));
  auto decoded = engine::decode_clearing_balance(value);
  if (!decoded) return std::unexpected(error(key, decoded.error().text));
  return decoded;
}

engine::Result<ReadExcelArgs> decode_read_excel_args(const Arguments& args) {
  ReadExcelArgs out;
  VARNETTA_DECODE(out.path, args.text("path"));
  VARNETTA_DECODE(out.sheet, args.text("sheet"));
  VARNETTA_DECODE(out.sheetType, args.text("sheetType"));
  return out;
}

engine::Result<CleaningArgs> decode_cleaning_args(const Arguments& args, bool keyed) {
  CleaningArgs out;
  VARNETTA_DECODE(out.data, args.rows("data"));
  VARNETTA_DECODE(out.columns, args.list("columns"));
  VARNETTA_DECODE(out.clearing, args.clearing("clearing"));
  VARNETTA_DECODE(out.selectType, args.text("selectType"));
  if (keyed) {
    VARNETTA_DECODE(out.filePath, args.text("filePath"));
  }
  return out;
}

engine::Result<GetFileInfoArgs> decode_get_file_info_args(const Arguments& args) {
  GetFileInfoArgs out;
  VARNETTA_DECODE(out.folderPath, args.text("folderPath"));
  return out;
}

engine::Result<GetConfigArgs> decode_get_config_args(const Arguments& args) {
  GetConfigArgs out;
  VARNETTA_DECODE(out.filePath, args.text("filePath"));
  VARNETTA_DECODE(out.sheetType, args.text("sheetType"));
  return out;
}

engine::Result<SaveConfigArgs> decode_save_config_args(const Arguments& args) {
  SaveConfigArgs out;
  VARNETTA_DECODE(out.fileName, args.text("fileName"));
  VARNETTA_DECODE(out.sheetName, args.text("sheetName"));
  VARNETTA_DECODE(out.columns, args.list("columns"));
  VARNETTA_DECODE(out.clearing, args.clearing("clearing"));
  VARNETTA_DECODE(out.borrowing, args.list("borrowing"));
  VARNETTA_DECODE(out.checkbox, args.flag("checkbox"));
  return out;
}

engine::Result<ClearReadedArgs> decode_clear_readed_args(const Arguments& args) {
  ClearReadedArgs out;
  VARNETTA_DECODE(out.path, args.text("path"));
  VARNETTA_DECODE(out.old, args.text("old"));
  return out;
}

engine::Result<SaveExcelArgs> decode_save_excel_args(const Arguments& args) {
  SaveExcelArgs out;
  VARNETTA_DECODE(out.selectType, args.text("selectType"));
  VARNETTA_DECODE(out.filePath, args.text("filePath"));
  return out;
}

}  // namespace varnetta::commands
