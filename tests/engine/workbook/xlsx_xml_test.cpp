#include "engine/workbook/xlsx_xml.h"

#include <gtest/gtest.h>

#include <string>

namespace varnetta::engine::workbook {
namespace {

// Character references and "_xHHHH_" escapes become their UTF-8; anything that is not a
// reference or escape the reader knows stays as written.
TEST(XlsxXml, UnescapingKeepsWhatItDoesNotKnow) {
  struct Case {
    std::string raw, text;
    bool xstring;
  };
  const Case cases[] = {
      {"a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos;", "a <b> & \"c\" 'd'", false},
      {"&#65;&#x42;&#X43;&#x4e2d;&#128512;", "ABC中😀", false},
      {"&#0;&#xD800;&#1114112;&#x110000;&#;&#x;&#1a;", "&#0;&#xD800;&#1114112;&#x110000;&#;&#x;&#1a;", false},
      {"&nbsp; & &amp &#0000000065; &#00000000065;", "&nbsp; & &amp A &#00000000065;", false},
      {"_x0041__x4E2D_", "A中", true},
      {"_x0041_", "_x0041_", false},
      {"_xD83D__xDE00_ _xD83D_ _xDE00_ _xD83D__x0041_", "😀 _xD83D_ _xDE00_ _xD83D_A", true},
      {"_x004_ _x00G1_ _x0041 x0041_ _X0041_", "_x004_ _x00G1_ _x0041 x0041_ _X0041_", true},
      {"_x005F_x0041_ &amp;_x0041_&#x5F;", "_x0041_ &A_", true},
  };
  for (const Case& c : cases) EXPECT_EQ(unescaped(c.raw, c.xstring), c.text) << c.raw;
}

}  // namespace
}  // namespace varnetta::engine::workbook
