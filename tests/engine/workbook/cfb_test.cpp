/*
 * Tests the compound file reader on a small file built byte by byte in memory. The file has a
 * sector allocation table, a directory, a mini table and two streams, one stored in whole sectors
 * and one in the mini stream. Built lays the big stream over any sector order it is given. The
 * same file then checks reading, gathering in place, fetching sectors on demand, and a list of
 * damages that must each end in a named error.
 */
#include "engine/workbook/cfb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace varnetta::engine::workbook {
namespace {

constexpr uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSector = 0xFFFFFFFD, kNone = 0xFFFFFFFF;
constexpr size_t kSector = 512;

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
// The header fills the first 512 bytes, so sector n starts one block later; sector 4, for example,
// starts at 2560.
size_t sector_at(uint32_t n) { return (n + 1) * kSector; }
// Sector 0 holds the allocation table at four bytes per entry, so entry n sits at 512 + 4n.
size_t fat_entry(uint32_t n) { return sector_at(0) + 4 * n; }
// Directory entries are 128 bytes each, starting at sector 1, four to a sector.
size_t dir_entry(uint32_t n) { return sector_at(1) + 128 * n; }
constexpr size_t kMiniFatSector = 2;

// Bytes vary with position, so a sector read from the wrong place or in the wrong order fails the
// comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + seed);
  return v;
}

// A small compound file: sector 0 the allocation table, 1 the directory, 2 the mini
// table, then the mini stream (holding "Small", 100 bytes), then "Workbook" (5000 bytes).
struct Built {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> big = pattern(5000, 1);
  std::vector<uint8_t> small = pattern(100, 2);
  uint32_t mini_first = 3, mini_count = 1;  // the mini stream: 2 mini sectors fit one sector
  uint32_t big_first = 4, big_count = 10;
  std::vector<uint32_t> big_sectors;  // where the "Workbook" sectors lie, in stream order

  explicit Built(std::vector<uint32_t> layout = {4, 5, 6, 7, 8, 9, 10, 11, 12, 13}) : big_sectors(layout) {
    // The file reaches the highest sector in the layout and is filled with 0xEE, so gaps and the
    // tail of the last big sector are not zero. Everything before the big stream's first sector is
    // then cleared.
    bytes.assign(sector_at(*std::max_element(layout.begin(), layout.end()) + 1), 0xEE);
    std::fill(bytes.begin(), bytes.begin() + sector_at(big_first), 0);
    const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(bytes.data(), sig, 8);
    put16(bytes, 0x18, 0x3E);
    put16(bytes, 0x1A, 3);
    put16(bytes, 0x1C, 0xFFFE);
    put16(bytes, 0x1E, 9);
    put16(bytes, 0x20, 6);
    put32(bytes, 0x2C, 1);  // allocation table sectors
    put32(bytes, 0x30, 1);  // first directory sector
    put32(bytes, 0x38, 4096);
    // Where the mini table starts; the damage case that sets this to kEnd leaves Small unreadable.
    put32(bytes, 0x3C, kMiniFatSector);
    put32(bytes, 0x40, 1);
    put32(bytes, 0x44, kEnd);
    put32(bytes, 0x4C, 0);
    // Only the first of the header's 109 table slots is used.
    for (size_t i = 1; i < 109; ++i) put32(bytes, 0x4C + 4 * i, kFree);

    // Every entry starts free; only the used sectors are then chained.
    for (uint32_t i = 0; i < 128; ++i) put32(bytes, fat_entry(i), kFree);
    put32(bytes, fat_entry(0), kFatSector);
    put32(bytes, fat_entry(1), kEnd);
    put32(bytes, fat_entry(2), kEnd);
    put32(bytes, fat_entry(mini_first), kEnd);
    for (uint32_t i = 0; i < big_count; ++i) {
      // Each big sector points to the next in layout order, and the last ends the chain. With 5000
      // bytes, the tenth sector gets 5000 - 9 * 512 = 392 bytes and keeps 0xEE after them.
      put32(bytes, fat_entry(big_sectors[i]), i + 1 < big_count ? big_sectors[i + 1] : kEnd);
      std::memcpy(&bytes[sector_at(big_sectors[i])], big.data() + i * kSector,
                  std::min(kSector, big.size() - i * kSector));
    }
    for (uint32_t i = 0; i < 128; ++i) put32(bytes, sector_at(kMiniFatSector) + 4 * i, kFree);
    // Mini sector 0 leads to mini sector 1, which ends Small's chain of two.
    put32(bytes, sector_at(kMiniFatSector), 1);
    put32(bytes, sector_at(kMiniFatSector) + 4, kEnd);

    // The root's child is Workbook and Workbook's right sibling is Small, so Small is reached only
    // through Workbook; the root's size of 128 covers the two mini sectors.
    entry(0, u"Root Entry", 5, 1, kNone, mini_first, 128);
    entry(1, u"Workbook", 2, kNone, 2, big_sectors[0], big.size());
    entry(2, u"Small", 2, kNone, kNone, 0, small.size());
    entry(3, u"", 0, kNone, kNone, 0, 0);
    std::memcpy(&bytes[sector_at(mini_first)], small.data(), small.size());
  }

  void entry(uint32_t n, std::u16string_view name, uint8_t type, uint32_t child, uint32_t right, uint32_t start,
             uint32_t size) {
    const size_t at = dir_entry(n);
    for (size_t i = 0; i < name.size(); ++i) put16(bytes, at + 2 * i, name[i]);
    // The length in bytes counts the terminator: "Workbook" gives 2 * 8 + 2 = 18, and an empty
    // name gives 0.
    put16(bytes, at + 0x40, name.empty() ? 0 : uint16_t(2 * name.size() + 2));
    bytes[at + 0x42] = type;
    put32(bytes, at + 0x44, kNone);
    put32(bytes, at + 0x48, right);
    put32(bytes, at + 0x4C, child);
    put32(bytes, at + 0x74, start);
    put32(bytes, at + 0x78, size);
  }
};

TEST(CompoundFile, ReadsStreamsFromSectorsAndFromTheMiniStream) {
  Built b;
  auto cf = CompoundFile::parse(b.bytes);
  ASSERT_TRUE(cf) << cf.error().text;
  EXPECT_EQ(cf->read_root_stream("Workbook").value(), b.big);
  EXPECT_EQ(cf->read_root_stream("WORKBOOK").value(), b.big);  // names compare ignoring case
  EXPECT_EQ(cf->read_root_stream("Small").value(), b.small);
  EXPECT_FALSE(cf->has_root_stream("Book"));
  EXPECT_EQ(cf->read_root_stream("Book").error().text, "no stream named Book");
}

// Writers put the allocation table's sectors between a big stream's own. A taken stream is
// gathered in place where its sectors ascend, and copied otherwise.
TEST(CompoundFile, GathersStreamsWhateverTheSectorLayout) {
  const std::vector<std::vector<uint32_t>> layouts = {
      {4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
      {4, 5, 6, 8, 9, 11, 12, 13, 14, 20},
      {13, 12, 11, 10, 9, 8, 7, 6, 5, 4},
      {4, 6, 5, 7, 8, 9, 10, 11, 12, 13},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(::testing::PrintToString(layout));
    Built b(layout);
    auto cf = CompoundFile::parse(b.bytes);
    ASSERT_TRUE(cf) << cf.error().text;
    EXPECT_EQ(cf->read_root_stream("Workbook").value(), b.big);
    std::vector<uint8_t> copy;
    // With gaps, as in the second layout, the sectors still ascend, so copy stays empty; only the
    // third and fourth layouts need it.
    auto taken = cf->take_root_stream("Workbook", b.bytes, copy);
    ASSERT_TRUE(taken) << taken.error().text;
    EXPECT_EQ(std::vector<uint8_t>(taken->begin(), taken->end()), b.big);
    const bool ascending = std::is_sorted(layout.begin(), layout.end());
    EXPECT_EQ(copy.empty(), ascending);
  }
}

// Read as needed, a file gives up only the sectors a stream's reading asks for: the
// header, the allocation table, the directory and that stream's own, and of a prefix
// only the sectors it covers.
TEST(CompoundFile, FetchesOnlyTheSectorsItReads) {
  Built b({4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
  std::vector<uint8_t> image(b.bytes.size(), 0);
  std::vector<bool> fetched(b.bytes.size() / kSector);
  // Copies the asked range from the full file into image and marks each 512-byte block it touches,
  // with the header as block 0.
  const CompoundFile::Fetch fetch = [&](uint64_t offset, size_t n) {
    std::memcpy(image.data() + offset, b.bytes.data() + offset, n);
    for (uint64_t s = offset / kSector; s * kSector < offset + n; ++s) fetched[s] = true;
    return true;
  };
  auto cf = CompoundFile::parse(image, &fetch);
  ASSERT_TRUE(cf) << cf.error().text;
  auto sectors = [&] {
    std::vector<uint32_t> out;  // file blocks: 0 is the header, n + 1 is sector n
    for (uint32_t s = 0; s < fetched.size(); ++s)
      if (fetched[s]) out.push_back(s);
    return out;
  };
  // After parse, only the header, the allocation table sector and the directory sector have been
  // read; the mini table has not.
  EXPECT_EQ(sectors(), (std::vector<uint32_t>{0, 1, 2}));
  std::vector<uint8_t> copy;
  auto prefix = cf->root_stream_prefix("Workbook", 600, copy);
  ASSERT_TRUE(prefix) << prefix.error().text;
  EXPECT_EQ(std::vector<uint8_t>(prefix->begin(), prefix->end()),
            std::vector<uint8_t>(b.big.begin(), b.big.begin() + 600));
  // 600 bytes need two sectors, 4 and 5, which are blocks 5 and 6.
  EXPECT_EQ(sectors(), (std::vector<uint32_t>{0, 1, 2, 5, 6}));
  EXPECT_EQ(cf->read_root_stream("Workbook").value(), b.big);
  // The full read adds blocks 7 to 14, for sectors 6 to 13.
  EXPECT_EQ(sectors(), (std::vector<uint32_t>{0, 1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
}

TEST(CompoundFile, DamageIsAnErrorNeverACrashOrHang) {
  struct Case {
    const char* what;
    std::function<void(Built&)> damage;
    const char* stream;
    std::string error;
  };
  // With the default layout, big_first + 9 is sector 13, the chain's last, so pointing it back to
  // sector 4 closes a loop. The directory tree case makes Workbook its own right sibling, and the
  // only expected result is that Small is not found.
  const std::vector<Case> cases = {
      {"not a compound file", [](Built& b) { b.bytes[0] = 'P'; }, "Workbook", "not a compound document file"},
      {"header cut short", [](Built& b) { b.bytes.resize(300); }, "Workbook", "truncated file"},
      {"sector size not 512 or 4096", [](Built& b) { put16(b.bytes, 0x1E, 20); }, "Workbook",
       "damaged compound file header"},
      {"more table sectors than the file holds", [](Built& b) { put32(b.bytes, 0x2C, 1000000); }, "Workbook",
       "damaged sector allocation table"},
      {"table sector past the end", [](Built& b) { put32(b.bytes, 0x4C, 5000); }, "Workbook", "truncated file"},
      {"more table sectors than the header lists, and no extension",
       [](Built& b) {
         // Resized to 120 sectors, more than the 110 stated, so the file size alone does not rule
         // out the count.
         b.bytes.resize(sector_at(120), 0);
         put32(b.bytes, 0x2C, 110);
       },
       "Workbook", "damaged sector allocation table"},
      {"stream chain loops", [](Built& b) { put32(b.bytes, fat_entry(b.big_first + 9), b.big_first); }, "Workbook",
       "stream chain loops"},
      {"stream chain points to itself", [](Built& b) { put32(b.bytes, fat_entry(b.big_first), b.big_first); },
       "Workbook", "stream chain loops"},
      {"stream chain leaves the table", [](Built& b) { put32(b.bytes, fat_entry(b.big_first + 2), 900000); },
       "Workbook", "stream chain points outside the file"},
      {"stream chain runs into a free sector", [](Built& b) { put32(b.bytes, fat_entry(b.big_first + 2), kFree); },
       "Workbook", "stream chain points outside the file"},
      {"stream's sectors cut off", [](Built& b) { b.bytes.resize(sector_at(b.big_first + 5)); }, "Workbook",
       "truncated file"},
      {"absurd stream size", [](Built& b) { put32(b.bytes, dir_entry(1) + 0x78, 0xFFFFFFF0); }, "Workbook",
       "stream shorter than its stated size"},
      {"directory chain loops", [](Built& b) { put32(b.bytes, fat_entry(1), 1); }, "Workbook", "directory chain loops"},
      {"root entry missing", [](Built& b) { b.bytes[dir_entry(0) + 0x42] = 1; }, "Workbook", "damaged directory"},
      {"mini chain loops", [](Built& b) { put32(b.bytes, sector_at(kMiniFatSector) + 4, 0); }, "Small",
       "mini stream chain loops"},
      {"no mini table at all", [](Built& b) { put32(b.bytes, 0x3C, kEnd); }, "Small",
       "mini stream chain points outside the file"},
      {"mini sector past the mini stream", [](Built& b) { put32(b.bytes, sector_at(kMiniFatSector) + 4, 40); }, "Small",
       "mini stream chain points outside the file"},
      {"mini stream shorter than stated", [](Built& b) { put32(b.bytes, dir_entry(0) + 0x78, 64); }, "Small",
       "mini stream chain points outside the file"},
      {"directory tree loops", [](Built& b) { put32(b.bytes, dir_entry(1) + 0x48, 1); }, "Small",
       "no stream named Small"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built b;
    c.damage(b);
    auto cf = CompoundFile::parse(b.bytes);
    // Errors from parse and from reading are compared the same way; an empty string would mean
    // both succeeded.
    std::string error = cf ? "" : cf.error().text;
    if (cf) {
      auto stream = cf->read_root_stream(c.stream);
      if (!stream) error = stream.error().text;
    }
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace varnetta::engine::workbook
