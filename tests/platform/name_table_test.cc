#include "platform/name_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace platform {
namespace {

std::string Upper(std::string_view name) {
  std::string key(name);
  for (char& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return key;
}

uint64_t Hash(std::string_view key) { return std::hash<std::string_view>()(key) * 0x9E3779B97F4A7C15ull; }

bool SameKey(std::string_view name, std::string_view key) { return Upper(name) == key; }

// A table over a budget, with the calls the index makes.
struct Table {
  explicit Table(size_t limit = size_t{1} << 30) : budget(limit) {}
  ~Table() { names.Clear(budget); }
  bool Insert(std::string_view name, bool* variant = nullptr) {
    const std::string key = Upper(name);
    return names.Insert(Hash(key), key, name, budget, variant, SameKey);
  }
  bool Erase(std::string_view name) {
    const std::string key = Upper(name);
    return names.Erase(Hash(key), key, name, budget);
  }
  std::string Find(std::string_view name) const {
    const std::string key = Upper(name);
    return names.Find(Hash(key), key, SameKey).value_or("<none>");
  }
  ByteBudget budget;
  NameTable names;
};

// Every name of a key is kept; a lookup gets the first in byte order, and
// the next one once that is dropped. Names that are not ASCII are kept whole.
TEST(NameTableTest, KeepsEveryNameOfAKeyAndFindsTheFirstInByteOrder) {
  Table t;
  bool variant = false;
  ASSERT_TRUE(t.Insert("lote.xml", &variant));
  EXPECT_FALSE(variant);
  ASSERT_TRUE(t.Insert("lote.xml", &variant));  // kept already
  EXPECT_FALSE(variant);
  ASSERT_TRUE(t.Insert("Lote.XML", &variant));  // "L" comes before "l"
  EXPECT_TRUE(variant);
  ASSERT_TRUE(t.Insert("outro.dwl"));
  ASSERT_TRUE(t.Insert("a\xC3\xA7o.txt"));  // UTF-8 "aço.txt"; its key is other bytes
  EXPECT_EQ(t.names.size(), 4u);
  EXPECT_EQ(t.Find("LOTE.xml"), "Lote.XML");
  EXPECT_EQ(t.Find("OUTRO.DWL"), "outro.dwl");
  EXPECT_EQ(t.Find("a\xC3\xA7o.txt"), "a\xC3\xA7o.txt");
  EXPECT_EQ(t.Find("nenhum"), "<none>");
  EXPECT_EQ(t.Find("LOTE.XM_"), "<none>");
  EXPECT_FALSE(t.Erase("LOTE.xml"));  // never kept
  EXPECT_TRUE(t.Erase("Lote.XML"));
  EXPECT_EQ(t.Find("LOTE.XML"), "lote.xml");
  EXPECT_TRUE(t.Erase("lote.xml"));
  EXPECT_EQ(t.Find("lote.xml"), "<none>");
  EXPECT_TRUE(t.Erase("a\xC3\xA7o.txt"));
  EXPECT_EQ(t.names.size(), 1u);
  // A name longer than any host name is never on disk: nothing to keep.
  EXPECT_TRUE(t.Insert(std::string(300, 'a')));
  EXPECT_EQ(t.names.size(), 1u);
}

// The batches of a store share one pattern: each costs its slot alone, 16
// to 32 bytes.
TEST(NameTableTest, BatchesOfAStoreCostTheirSlotsAlone) {
  Table t;
  constexpr int kNames = 200000;
  for (int i = 0; i < kNames; ++i) {
    ASSERT_TRUE(t.Insert("TM0001123499" + std::to_string(100000000000000 + i) + "000123450.xml"));
  }
  EXPECT_EQ(t.names.patterns(), 1u);
  EXPECT_LE(t.names.bytes(), size_t{kNames} * 32 + 4096);
  EXPECT_EQ(t.budget.used(), t.names.bytes());
}

// Every byte is taken from the budget before it is used: a refusal changes
// nothing, and Clear gives everything back.
TEST(NameTableTest, RefusedBytesLeaveTheTableAsItWas) {
  Table t(256 << 10);
  int kept = 0;
  while (t.Insert("TM0001123499" + std::to_string(100000000000000 + kept) + "000123450.xml")) ++kept;
  // 8,192 slots of 12 bytes fit, not beside 16,384 more: the slots fill to
  // seven in eight before a name is refused.
  EXPECT_EQ(kept, 8192 / 8 * 7);
  // Names kept whole are refused too, and leave nothing behind.
  const size_t used = t.budget.used();
  EXPECT_FALSE(t.Insert("a\xC3\xA7o.txt"));
  EXPECT_EQ(t.budget.used(), used);
  EXPECT_EQ(t.Find("a\xC3\xA7o.txt"), "<none>");
  EXPECT_EQ(t.names.size(), static_cast<size_t>(kept));
  EXPECT_EQ(t.budget.used(), t.names.bytes());
  EXPECT_LE(t.budget.used(), t.budget.limit());
  for (int i = 0; i < kept; ++i) {
    const std::string name = "TM0001123499" + std::to_string(100000000000000 + i) + "000123450.xml";
    ASSERT_EQ(t.Find(Upper(name)), name) << i;
  }
  t.names.Clear(t.budget);
  EXPECT_EQ(t.budget.used(), 0u);
}

// Names that come and go (the hidden temporaries of a busy folder) leave
// neither dropped slots nor dead bytes growing without end.
TEST(NameTableTest, NamesComingAndGoingKeepItsSizeBounded) {
  Table t;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(t.Insert("lote" + std::to_string(i) + ".xml"));
  const size_t settled = t.names.bytes();
  for (int i = 0; i < 200000; ++i) {
    // Half of them kept whole, each a pattern of its own.
    const std::string name = (i % 2 == 0 ? ".lote" : ".l\xC3\xA7") + std::to_string(i) + ".tmp";
    ASSERT_TRUE(t.Insert(name));
    ASSERT_TRUE(t.Erase(name));
    ASSERT_LE(t.names.bytes(), settled + (256 << 10)) << i;
  }
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(t.Find("LOTE" + std::to_string(i) + ".XML"), "lote" + std::to_string(i) + ".xml");
  EXPECT_EQ(t.names.size(), 1000u);
}

}  // namespace
}  // namespace platform
