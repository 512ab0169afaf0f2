#pragma once
// A small pull scanner for the XML parts of a package. Package parts use a narrow subset
// of XML: no DTDs, UTF-8, the five predefined entities and character references. A part
// that declares a DOCTYPE is refused, so no entity can ever be defined, let alone expanded.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnetta::engine::workbook {

struct XmlToken {
  enum Kind { Start, End, Text, CData } kind = Start;
  std::string_view name;   // local name (namespace prefix removed) of Start and End
  std::string_view attrs;  // raw attribute text of Start
  bool self_closing = false;
  std::string_view text;  // raw (still escaped) text of Text; literal text of CData
};

class XmlScanner {
 public:
  explicit XmlScanner(std::string_view doc);
  // The next token; false at the end of the document or on an error (see error()).
  bool next(XmlToken& token);
  // Skips everything up to and including the end tag matching a Start just returned.
  bool skip_element(const XmlToken& start);
  const std::string& error() const { return error_; }

 private:
  bool fail(const char* what);
  const char* p_;
  const char* end_;
  std::string error_;
};

// Strips a namespace prefix: "x:row" gives "row".
std::string_view local_name(std::string_view name);

inline bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A start or end tag as written.
struct XmlTag {
  std::string_view qualified_name;  // as written, prefix included; empty when malformed
  std::string_view name;            // local name
  std::string_view attrs;           // raw attribute text, without a closing '/'
  bool closing = false;
  bool self_closing = false;
  const char* after = nullptr;  // one past '>'
};

// Reads the tag whose '<' is at p. False when no '>' ends it before `end`; a '>' inside a
// quoted attribute value does not end it. The name is filled in either way.
inline bool read_tag(const char* p, const char* end, XmlTag& tag) {
  const char* q = p + 1;
  tag.closing = q < end && *q == '/';
  if (tag.closing) ++q;
  const char* name_start = q;
  while (q < end && !is_xml_space(*q) && *q != '>' && *q != '/') ++q;
  tag.qualified_name = std::string_view(name_start, size_t(q - name_start));
  tag.name = local_name(tag.qualified_name);
  const char* attrs_start = q;
  char quote = 0;
  for (; q < end; ++q) {
    const char c = *q;
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  if (q >= end) return false;
  tag.self_closing = !tag.closing && q > attrs_start && q[-1] == '/';
  tag.attrs = std::string_view(attrs_start, size_t(q - attrs_start - (tag.self_closing ? 1 : 0)));
  tag.after = q + 1;
  return true;
}

// The start of the last start tag named `name` (local name) in [begin, end) whose name
// lies wholly before `end`, or nullptr: where a run of such elements may be cut into
// pieces that each hold whole elements.
const char* last_start_tag(const char* begin, const char* end, std::string_view name);

// Calls f(local_name, raw_value) for each attribute in a Start token's attribute text.
template <class F>
void for_each_attr(std::string_view attrs, F&& f) {
  size_t i = 0;
  const size_t n = attrs.size();
  while (i < n) {
    while (i < n && (attrs[i] == ' ' || attrs[i] == '\t' || attrs[i] == '\n' || attrs[i] == '\r')) ++i;
    const size_t name_start = i;
    while (i < n && attrs[i] != '=' && attrs[i] != ' ' && attrs[i] != '\t' && attrs[i] != '\n' && attrs[i] != '\r') ++i;
    const std::string_view name = attrs.substr(name_start, i - name_start);
    while (i < n && attrs[i] != '=') ++i;
    ++i;
    while (i < n && attrs[i] != '"' && attrs[i] != '\'') ++i;
    if (i >= n) return;
    const char quote = attrs[i++];
    const size_t value_start = i;
    while (i < n && attrs[i] != quote) ++i;
    if (!name.empty()) f(name, attrs.substr(value_start, i - value_start));
    ++i;
  }
}

// The raw value of the attribute with the given qualified name (exactly as written).
std::optional<std::string_view> find_attr(std::string_view attrs, std::string_view name);

// Appends `raw` with entities and character references resolved. With `xstring`, the
// "_xHHHH_" escapes that package text uses for control characters are resolved too.
void append_unescaped(std::string& out, std::string_view raw, bool xstring = false);
std::string unescaped(std::string_view raw, bool xstring = false);
// Unescapes into `dst` (at least raw.size() bytes; the result is never longer); returns its length.
size_t unescape_into(char* dst, std::string_view raw, bool xstring);

// Stable storage for texts: pointers into it never move while it lives.
class TextArena {
 public:
  // Room for n bytes; give back the unused tail with shrink_last().
  char* alloc(size_t n);
  void shrink_last(size_t unused);
  std::string_view store(std::string_view s);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> large_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  bool dedicated_last_ = false;
};

}  // namespace varnetta::engine::workbook
