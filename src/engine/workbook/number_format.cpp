#include "engine/workbook/number_format.h"

namespace varnetta::engine::workbook {

NumberFormatKind classify_builtin_format(uint32_t id) {
  // 14-22: dates and times; 45, 47: mm:ss forms; 46: [h]:mm:ss, an elapsed time.
  // 27-36 and 50-58: the East Asian date formats that Chinese, Japanese and Korean
  // workbooks refer to by id only.
  if (id == 46) return NumberFormatKind::Duration;
  if ((id >= 14 && id <= 22) || id == 45 || id == 47 || (id >= 27 && id <= 36) || (id >= 50 && id <= 58)) {
    return NumberFormatKind::Date;
  }
  return NumberFormatKind::Number;
}

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// `[h]`, `[mm]`, `[ss]`...: a bracket holding one repeated elapsed-time letter.
bool is_elapsed_token(std::string_view inside) {
  if (inside.empty()) return false;
  char first = lower(inside[0]);
  if (first != 'h' && first != 'm' && first != 's') return false;
  for (char c : inside) {
    if (lower(c) != first) return false;
  }
  return true;
}

}  // namespace

NumberFormatKind classify_format_code(std::string_view code) {
  bool date_token = false;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    switch (c) {
      case '"': {  // quoted literal text
        size_t end = code.find('"', i + 1);
        if (end == std::string_view::npos) return date_token ? NumberFormatKind::Date : NumberFormatKind::Number;
        i = end;
        break;
      }
      case '\\':  // escaped literal character
      case '_':   // space as wide as the next character
      case '*':   // fill with the next character
        ++i;
        break;
      case '[': {  // colour, condition, locale, or an elapsed-time token
        size_t end = code.find(']', i + 1);
        if (end == std::string_view::npos) return date_token ? NumberFormatKind::Date : NumberFormatKind::Number;
        if (is_elapsed_token(code.substr(i + 1, end - i - 1))) return NumberFormatKind::Duration;
        i = end;
        break;
      }
      default:
        switch (lower(c)) {
          case 'y':
          case 'm':
          case 'd':
          case 'h':
          case 's': date_token = true; break;
          default: break;
        }
    }
  }
  return date_token ? NumberFormatKind::Date : NumberFormatKind::Number;
}

}  // namespace varnetta::engine::workbook
