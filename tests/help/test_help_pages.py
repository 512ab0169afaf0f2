"""The help topics as compiled: reading order, previous/next links and the contents."""
import os
import re
import sys
import unittest

SOURCE = os.environ.get("VARNETTA_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
PROJECT = os.path.join(os.environ.get("VARNETTA_BIN", "build/bin"), "..", "help", "project")


def contents():
    entries = []
    with open(os.path.join(SOURCE, "resources", "help", "contents.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                depth, page, title = line.split("|")
                entries.append((int(depth), page, title))
    return entries


def links(html):
    return re.findall(r'<a href="([^"]+)">([^<]*)</a>', html)


class HelpPages(unittest.TestCase):
    def setUp(self):
        self.entries = contents()
        self.pages = [page for _, page, _ in self.entries if page != "-"]

    def read(self, name, encoding="utf-8"):
        with open(os.path.join(PROJECT, name), encoding=encoding) as f:
            return f.read()

    def test_topics_in_order(self):
        self.assertEqual(
            [(d, p, t) for d, p, t in self.entries],
            [(0, "功能说明.htm", "功能说明"), (0, "-", "使用说明"),
             (1, "开始前准备.htm", "开始前准备"), (1, "样式说明.htm", "选择样式"),
             (2, "余额分借贷两列.htm", "余额分借贷两列"), (2, "余额分借贷列反应方向.htm", "余额分借贷列反应方向"),
             (2, "余额以正负反应借贷方向.htm", "余额以正负反应借贷方向"),
             (1, "选择文件.htm", "选择文件"), (1, "设置数据.htm", "数据清洗"),
             (2, "科目余额表.htm", "科目余额表"), (2, "序时账.htm", "序时账"),
             (2, "辅助科目余额表.htm", "辅助科目余额表"), (2, "辅助科目明细账.htm", "辅助科目明细账"),
             (1, "生成前端数据.htm", "生成前端数据"), (1, "导入审计系统.htm", "导入审计系统")])

    def test_previous_and_next_follow_the_reading_order(self):
        for i, page in enumerate(self.pages):
            with self.subTest(page=page):
                html = self.read(page)
                self.assertIn('charset=utf-8', html)
                found = links(html)
                prev = [href for href, text in found if "上一页" in text]
                nxt = [href for href, text in found if "下一页" in text]
                # The links stand above and below the topic.
                self.assertEqual(prev, [self.pages[i - 1]] * 2 if i > 0 else [])
                self.assertEqual(nxt, [self.pages[i + 1]] * 2 if i + 1 < len(self.pages) else [])

    def test_every_link_leads_to_a_topic(self):
        for page in self.pages:
            for href, _ in links(self.read(page)):
                with self.subTest(page=page, href=href):
                    self.assertIn(href, self.pages)

    def test_every_page_has_a_heading_and_the_home_page_names_the_audit_system(self):
        for page in self.pages:
            html = self.read(page)
            with self.subTest(page=page):
                self.assertRegex(html, r"<h1>[^<]+</h1>")
        self.assertIn("Tavrolin", self.read("功能说明.htm"))
        self.assertIn("<h1>余额以借贷列反应方向</h1>", self.read("余额分借贷列反应方向.htm"))

    def test_contents_nest_the_topics_in_gbk(self):
        hhc = self.read("contents.hhc", encoding="gbk")
        names = re.findall(r'<param name="Name" value="([^"]+)">', hhc)
        self.assertEqual(names, [t for _, _, t in self.entries])
        # Depth of each entry = open lists before it, minus the outer one.
        depth, depths = 0, []
        for token in re.findall(r"<UL>|</UL>|<LI>", hhc):
            if token == "<UL>":
                depth += 1
            elif token == "</UL>":
                depth -= 1
            else:
                depths.append(depth - 1)
        self.assertEqual(depths, [d for d, _, _ in self.entries])
        self.assertEqual(depth, 0)

    def test_project_options(self):
        with open(os.path.join(PROJECT, "varnetta_help.hhp"), "rb") as f:
            raw = f.read()
        options, files = raw.split(b"[FILES]")
        options = options.decode("gbk")
        for line in ("Title=使用说明", "Default topic=功能说明.htm", "Default Window=main", "Language=0x804"):
            self.assertIn(line, options)
        # Each topic, then each non-ASCII topic again under the name xchm looks it up by.
        seen = [p.encode("gbk").decode("latin-1") for p in self.pages if not p.isascii()]
        self.assertEqual(files.decode("utf-8").split(), self.pages + seen)
        for page, alias in zip([p for p in self.pages if not p.isascii()], seen):
            self.assertEqual(self.read(alias), self.read(page))


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
