/*
 * Scans the XML of package parts token by token and decodes their escaped text. XmlScanner walks a
 * document held in memory: it skips processing instructions and comments, returns CDATA literally
 * and refuses any other "<!" markup. Tags are cut out by read_tag, and their attribute text is
 * left raw for find_attr. Text comes back still escaped and goes through unescape_into, which
 * writes into a buffer sized by the caller to the raw length; append_unescaped does this with a
 * string, and TextArena supplies stable blocks for the same purpose. last_start_tag finds a cut
 * point just before a tag, so a run of elements can be split into pieces.
 */
#include "engine/workbook/xlsx_xml.h"

#include <cstring>

namespace varnetta::engine::workbook {

namespace {

// Size of each shared arena block, 1 MiB; alloc gives any text over a quarter of it (more than
// 262144 bytes) a block of its own.
constexpr size_t ARENA_BLOCK = size_t(1) << 20;

// Value of one hex digit in either case; -1 marks a non-digit, which callers treat as no escape or
// reference at all.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes cp as UTF-8 at out and returns the byte count, 1 to 4. Callers have already ruled out
// surrogates and values above 0x10FFFF, so no range check is made here. Example: 0xE9 is below
// 0x800 and gives the two bytes 0xC3 0xA9.
size_t put_utf8(char* out, uint32_t cp) {
  if (cp < 0x80) {
    out[0] = char(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = char(0xC0 | (cp >> 6));
    out[1] = char(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = char(0xE0 | (cp >> 12));
    out[1] = char(0x80 | ((cp >> 6) & 0x3F));
    out[2] = char(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | (cp >> 18));
  out[1] = char(0x80 | ((cp >> 12) & 0x3F));
  out[2] = char(0x80 | ((cp >> 6) & 0x3F));
  out[3] = char(0x80 | (cp & 0x3F));
  return 4;
}

// "_xHHHH_" at raw[i]: the UTF-16 unit, or -1.
int32_t xstring_unit(std::string_view raw, size_t i) {
  // Needs seven characters from i: the '_' the caller found at raw[i], then 'x', four hex digits
  // and a closing '_'. Example: "_x000D_" gives 13.
  if (i + 7 > raw.size() || raw[i + 1] != 'x' || raw[i + 6] != '_') return -1;
  int32_t v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = hex_value(raw[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

std::string_view local_name(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

XmlScanner::XmlScanner(std::string_view doc) : p_(doc.data()), end_(doc.data() + doc.size()) {
  // A leading UTF-8 byte order mark is skipped, so it is never returned as text.
  if (doc.size() >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
}

bool XmlScanner::fail(const char* what) {
  // Only the first error is kept. Moving the position to the end makes every later next() return
  // false without reading on.
  if (error_.empty()) error_ = what;
  p_ = end_;
  return false;
}

// Returns one token per call and loops only over skipped markup. The views it fills point into the
// document, so they live only as long as it does.
bool XmlScanner::next(XmlToken& t) {
  for (;;) {
    if (p_ >= end_) return false;
    // Text runs to the next '<' or the document's end and is returned raw, with its entities still
    // in it.
    if (*p_ != '<') {
      const char* lt = static_cast<const char*>(std::memchr(p_, '<', size_t(end_ - p_)));
      const char* stop = lt ? lt : end_;
      t.kind = XmlToken::Text;
      t.text = std::string_view(p_, size_t(stop - p_));
      p_ = stop;
      return true;
    }
    const size_t left = size_t(end_ - p_);
    // Processing instructions are dropped, the XML declaration among them.
    if (left >= 2 && p_[1] == '?') {
      const char* close = static_cast<const char*>(memmem(p_, left, "?>", 2));
      if (!close) return fail("unterminated processing instruction");
      p_ = close + 2;
      continue;
    }
    if (left >= 2 && p_[1] == '!') {
      if (left >= 4 && std::memcmp(p_, "<!--", 4) == 0) {
        const char* close = static_cast<const char*>(memmem(p_ + 4, left - 4, "-->", 3));
        if (!close) return fail("unterminated comment");
        p_ = close + 3;
        continue;
      }
      if (left >= 9 && std::memcmp(p_, "<![CDATA[", 9) == 0) {
        const char* close = static_cast<const char*>(memmem(p_ + 9, left - 9, "]]>", 3));
        if (!close) return fail("unterminated CDATA section");
        t.kind = XmlToken::CData;
        t.text = std::string_view(p_ + 9, size_t(close - p_ - 9));
        p_ = close + 3;
        return true;
      }
      // Any other "<!" markup, a DOCTYPE included, ends the scan with an error.
      return fail("document type declarations are not allowed");
    }
    XmlTag tag;
    const bool ended = read_tag(p_, end_, tag);
    // An empty name means the '<' (or "</") was followed at once by space, '/', '>' or the end.
    // This is checked before termination so that the error names it.
    if (tag.qualified_name.empty()) return fail("malformed tag");
    if (!ended) return fail("unterminated tag");
    t.name = tag.name;
    t.attrs = tag.attrs;
    t.self_closing = tag.self_closing;
    t.kind = tag.closing ? XmlToken::End : XmlToken::Start;
    p_ = tag.after;
    return true;
  }
}

bool XmlScanner::skip_element(const XmlToken& start) {
  // A self-closing start has nothing to skip. Otherwise depth counts nested non-self-closing
  // starts, and the end tag that brings it to zero is taken as the match; names are not compared.
  if (start.self_closing) return true;
  size_t depth = 1;
  XmlToken t;
  while (next(t)) {
    if (t.kind == XmlToken::Start && !t.self_closing) ++depth;
    if (t.kind == XmlToken::End && --depth == 0) return true;
  }
  // Reaching the end first, or any error raised by next, lands here; fail keeps the earlier error
  // if there was one.
  return fail("unterminated element");
}

std::optional<std::string_view> find_attr(std::string_view attrs, std::string_view name) {
  std::optional<std::string_view> found;
  for_each_attr(attrs, [&](std::string_view n, std::string_view v) {
    // The first attribute with that name wins, and later duplicates are ignored.
    if (!found && n == name) found = v;
  });
  return found;
}

namespace {

// The character a reference (between '&' and ';') stands for, written at dst: the bytes
// written, 0 for a reference we do not know.
size_t reference_into(char* dst, std::string_view ent) {
  // The five predefined entities map to one byte each; anything else must be a numeric reference.
  char simple = 0;
  if (ent == "lt") simple = '<';
  else if (ent == "gt") simple = '>';
  else if (ent == "amp") simple = '&';
  else if (ent == "quot") simple = '"';
  else if (ent == "apos") simple = '\'';
  if (simple) {
    dst[0] = simple;
    return 1;
  }
  if (ent.size() < 2 || ent[0] != '#') return 0;
  uint32_t cp = 0;
  const bool hex = ent[1] == 'x' || ent[1] == 'X';
  const std::string_view digits = ent.substr(hex ? 2 : 1);
  bool ok = !digits.empty();
  for (char d : digits) {
    const int v = hex ? hex_value(d) : (d >= '0' && d <= '9' ? d - '0' : -1);
    // Checking cp before multiplying keeps it from overflowing. Once cp passes 0x10FFFF it is
    // refused, and 0x10FFFF * 16 + 15 still fits in 32 bits.
    if (v < 0 || cp > 0x10FFFF) {
      ok = false;
      break;
    }
    cp = cp * (hex ? 16 : 10) + uint32_t(v);
  }
  // Zero, surrogates and values past 0x10FFFF return 0, so the caller keeps the reference as
  // written. Example: "#x41" and "#65" both give 'A'.
  if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0) return 0;
  return put_utf8(dst, cp);
}

// An "_xHHHH_" escape at raw[i] (two of them for a surrogate pair) written at dst: the
// characters of raw it took, 0 where there is none; `written` gets the bytes written.
size_t xstring_into(char* dst, std::string_view raw, size_t i, size_t& written) {
  // A high surrogate needs a low one in the next seven characters, and the two combine into one
  // four-byte code point. Example: "_xD83D__xDE00_" gives U+1F600 and uses 14 characters. A lone
  // surrogate of either kind is left as written.
  const int32_t unit = xstring_unit(raw, i);
  if (unit < 0) return 0;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    const int32_t low = xstring_unit(raw, i + 7);
    if (i + 7 < raw.size() && raw[i + 7] == '_' && low >= 0xDC00 && low <= 0xDFFF) {
      written = put_utf8(dst, 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(low) - 0xDC00));
      return 14;
    }
    return 0;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) return 0;
  written = put_utf8(dst, uint32_t(unit));
  return 7;
}

}  // namespace

size_t unescape_into(char* dst, std::string_view raw, bool xstring) {
  // Writes at o while reading at i. Every reference or escape it resolves is at least as long as
  // its UTF-8 bytes, so o never passes i and dst needs at most raw.size() bytes.
  size_t o = 0;
  const size_t n = raw.size();
  for (size_t i = 0; i < n;) {
    const char c = raw[i];
    if (c == '&') {
      const size_t semi = raw.find(';', i + 1);
      // A reference is tried only when its ';' lies within twelve characters of the '&'; a longer
      // or unterminated one is copied as written.
      if (semi != std::string_view::npos && semi - i <= 12) {
        if (const size_t written = reference_into(dst + o, raw.substr(i + 1, semi - i - 1))) {
          o += written;
          i = semi + 1;
          continue;
        }
      }
    } else if (xstring && c == '_') {
      size_t written = 0;
      if (const size_t used = xstring_into(dst + o, raw, i, written)) {
        o += written;
        i += used;
        continue;
      }
    }
    dst[o++] = c;  // not a reference or escape we know: keep it as written
    ++i;
  }
  return o;
}

void append_unescaped(std::string& out, std::string_view raw, bool xstring) {
  // Grows the string to the worst case, unescapes in place after the old end, then trims to the
  // length actually written.
  const size_t at = out.size();
  out.resize(at + raw.size());
  out.resize(at + unescape_into(out.data() + at, raw, xstring));
}

std::string unescaped(std::string_view raw, bool xstring) {
  std::string out;
  append_unescaped(out, raw, xstring);
  return out;
}

// Hands out n bytes from the current block. When they do not fit, a fresh block is started and the
// old block's remaining bytes stay unused. dedicated_last_ records which kind the latest
// allocation was, so shrink_last knows whether it may move cur_.
char* TextArena::alloc(size_t n) {
  if (n > ARENA_BLOCK / 4) {
    // Large texts get a block of their own; the current block stays in use.
    large_.push_back(std::unique_ptr<char[]>(new char[n]));
    dedicated_last_ = true;
    return large_.back().get();
  }
  dedicated_last_ = false;
  if (n > left_) {
    blocks_.push_back(std::unique_ptr<char[]>(new char[ARENA_BLOCK]));
    cur_ = blocks_.back().get();
    left_ = ARENA_BLOCK;
  }
  char* out = cur_;
  cur_ += n;
  left_ -= n;
  return out;
}

// Only valid straight after alloc: it gives back the tail of that allocation by moving cur_ back.
// Example: alloc(100) then shrink_last(40) leaves 60 bytes used. A dedicated block is left as it
// is.
void TextArena::shrink_last(size_t unused) {
  if (dedicated_last_) return;
  cur_ -= unused;
  left_ += unused;
}

std::string_view TextArena::store(std::string_view s) {
  // An empty text gets a null pointer when no block exists yet, which is why the copy is skipped
  // for it.
  char* p = alloc(s.size());
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return std::string_view(p, s.size());
}

// Scans backward from end; after each '<' the name runs to space, '>' or '/'. A match counts only
// if something follows the name before end, so a name cut off by end is not taken. End tags never
// match, because a '/' right after '<' leaves the name empty.
const char* last_start_tag(const char* begin, const char* end, std::string_view name) {
  // Tags are a few bytes apart, so a plain backward walk finds each '<' at once (and
  // is one pass over a piece holding no such tag at all).
  for (const char* p = end; p > begin;) {
    if (*--p != '<') continue;
    const char* q = p + 1;
    while (q < end && !is_xml_space(*q) && *q != '>' && *q != '/') ++q;
    if (q < end && q > p + 1 && local_name(std::string_view(p + 1, size_t(q - p - 1))) == name) return p;
  }
  return nullptr;
}

}  // namespace varnetta::engine::workbook
