/*
 * Checks three things. Each balance style maps to an embedded template that loads with the same
 * four sheets in order. The embedded list holds the three templates in a fixed order. A style is
 * chosen only by its exact text.
 */
#include "engine/output/templates.h"

#include <gtest/gtest.h>

#include "engine/output/xlsx_writer.h"

namespace varnetta::engine::output {
namespace {

TEST(Templates, EachStyleHasItsTemplateWithTheFourSheetsInOrder) {
  const std::vector<std::string> sheets = {"科目余额表-1", "凭证表-1", "核算项目余额表-1", "核算项目明细表-1"};
  std::vector<std::string_view> names;
  for (BalanceStyle style : {BalanceStyle::Signed, BalanceStyle::DirectionColumn, BalanceStyle::TwoColumns}) {
    SCOPED_TRACE(std::string(balance_style_text(style)));
    auto bytes = template_for_style(style);
    ASSERT_TRUE(bytes.has_value());
    auto pkg = TemplatePackage::load(*bytes);
    ASSERT_TRUE(pkg) << pkg.error().text;
    EXPECT_EQ((*pkg)->sheet_names(), sheets);
  }
  for (const auto& t : embedded_templates()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"signed_template", "dircol_template", "twocol_template"}));
}

TEST(Templates, OnlyTheExactStyleTextsNameAStyle) {
  EXPECT_EQ(balance_style_of("余额以正负反应借贷方向"), BalanceStyle::Signed);
  EXPECT_EQ(balance_style_of("余额以借贷列反应方向"), BalanceStyle::DirectionColumn);
  EXPECT_EQ(balance_style_of("余额分借贷两列"), BalanceStyle::TwoColumns);
  // Whitespace on either side, a trailing newline, a shortened text, the empty string or a
  // template name all give no style.
  for (std::string_view text :
       {"", "余额分借贷两列 ", " 余额分借贷两列", "余额分借贷", "余额以正负反应借贷方向\n", "signed_template"})
    EXPECT_FALSE(balance_style_of(text).has_value()) << text;
}

}  // namespace
}  // namespace varnetta::engine::output
