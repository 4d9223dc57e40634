/*
 * Tests the string list through its public calls and the raw header fields, checking that the byte
 * counts move exactly as the block layout says. Most cases build lists with list_of, read them
 * back with items_of and end with expect_consistent. That helper recomputes the free gap from the
 * table end and strTop, so any call that leaves the header out of step shows up there. The
 * expected byte counts take a table slot as 8 bytes and a string as its length plus one. Error
 * cases clear the recorded error with error_set before the call, then read it back with
 * error_code_get.
 */
#include "libtarn/list/szlist.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "libtarn/error/error.h"
#include "libtarn/list/szlist_testutil.h"

namespace {

// Bytes before the item table, which begins right after the header (list + 1); used to turn
// allocSize into the free bytes of an empty list.
constexpr int kHeader = sizeof(TLIBSzList);

// Free bytes must always be exactly the gap between the table and the strings.
void expect_consistent(const TLIBSzList* list) {
  // End of the table: itemCount slots of one pointer each, counted from the first byte after the
  // header.
  const char* table_end = reinterpret_cast<const char*>(list + 1) +
                          sizeof(char*) * static_cast<size_t>(list->itemCount);
  EXPECT_EQ(list->freeBytes, list->strTop - table_end);
  EXPECT_EQ(list->emptyStr, reinterpret_cast<const char*>(list) + list->allocSize - 1);
  EXPECT_EQ(*list->emptyStr, '\0');
}

// Every request below 512, negative ones included, becomes 512, while 1000 is kept as asked. An
// empty list has all bytes after the header free and strTop at the block's end.
TEST(SzListAlloc, SmallSizesAreRaisedTo512) {
  const struct {
    int wanted;
    int size;
  } cases[] = {{.wanted = 0, .size = 512},   {.wanted = 100, .size = 512},
               {.wanted = -7, .size = 512},  {.wanted = 511, .size = 512},
               {.wanted = 512, .size = 512}, {.wanted = 1000, .size = 1000}};
  for (const auto& c : cases) {
    SzListPtr list(TLIBCSzListAlloc(c.wanted));
    ASSERT_TRUE(list) << c.wanted;
    EXPECT_EQ(list->allocSize, c.size) << c.wanted;
    EXPECT_EQ(list->itemCount, 0) << c.wanted;
    EXPECT_EQ(list->freeBytes, c.size - kHeader) << c.wanted;
    EXPECT_EQ(list->strTop, reinterpret_cast<char*>(list.get()) + c.size) << c.wanted;
    expect_consistent(list.get());
  }
}

TEST(SzListAppend, CostsLengthPlusOnePlusOneSlot) {
  SzListPtr list = SzListMake();
  int before = list->freeBytes;
  EXPECT_EQ(TLIBCSzListAppend(list.handle(), "abc"), 0);
  // "abc" takes 3 characters plus its NUL (4) and one 8-byte slot, so 12 bytes in all.
  EXPECT_EQ(list->freeBytes, before - 12);
  EXPECT_EQ(TLIBCSzListAppend(list.handle(), ""), 1);
  // The empty string still stores its NUL, so it costs 1 + 8 = 9 bytes, unlike a placeholder.
  EXPECT_EQ(list->freeBytes, before - 12 - 9);
  EXPECT_EQ(items_of(list.get()), (std::vector<std::string>{"abc", ""}));
  expect_consistent(list.get());
}

TEST(SzListInsert, PastTheEndFillsTheGapWithPlaceholders) {
  SzListPtr list = SzListMake();
  int before = list->freeBytes;
  EXPECT_EQ(TLIBCSzListInsert(list.handle(), 3, "x"), 3);
  EXPECT_EQ(list->itemCount, 4);
  // Four slots (4 * 8) but only the 2 bytes of "x". The three placeholders point at emptyStr and
  // use no string storage.
  EXPECT_EQ(list->freeBytes, before - 2 - 4 * 8);
  EXPECT_EQ(items_of(list.get()), (std::vector<std::string>{"", "", "", "x"}));
  // Placeholders read back as "" yet are never found, so searching for "" gives -1.
  EXPECT_EQ(TLIBCSzListFind(list.get(), ""), -1);
  EXPECT_EQ(TLIBCSzListFind(list.get(), "x"), 3);
  expect_consistent(list.get());
}

TEST(SzListInsert, InTheMiddleShiftsTheFollowingItems) {
  SzListPtr list = list_of({"a", "c"});
  EXPECT_EQ(TLIBCSzListInsert(list.handle(), 1, "b"), 1);
  EXPECT_EQ(TLIBCSzListInsert(list.handle(), 0, "first"), 0);
  EXPECT_EQ(items_of(list.get()), (std::vector<std::string>{"first", "a", "b", "c"}));
  expect_consistent(list.get());
}

TEST(SzListInsert, BadParametersChangeNothing) {
  SzListPtr list = list_of({"a"});
  TLIBSzList* none = nullptr;
  const struct {
    const char* name;
    TLIBSzList** handle;
    int index;
    const char* text;
  } cases[] = {
      {.name = "no handle", .handle = nullptr, .index = 0, .text = "x"},
      {.name = "no list", .handle = &none, .index = 0, .text = "x"},
      {.name = "no string", .handle = list.handle(), .index = 0, .text = nullptr},
      {.name = "negative index", .handle = list.handle(), .index = -1, .text = "x"},
  };
  for (const auto& c : cases) {
    error_set(0, nullptr, 0);
    EXPECT_EQ(TLIBCSzListInsert(c.handle, c.index, c.text), -1) << c.name;
    EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER) << c.name;
  }
  // Append checks its handle the same way Insert does: a null handle or a null list both fail with
  // ERR_BAD_PARAMETER.
  for (TLIBSzList** handle : {static_cast<TLIBSzList**>(nullptr), &none}) {
    error_set(0, nullptr, 0);
    EXPECT_EQ(TLIBCSzListAppend(handle, "x"), -1);
    EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
  }
  EXPECT_EQ(items_of(list.get()), (std::vector<std::string>{"a"}));
}

TEST(SzListInsert, AnIndexNoBlockCanHoldFailsAndLeavesTheList) {
  SzListPtr list = list_of({"a", "b"});
  TLIBSzList* block = list.get();
  int free_before = list->freeBytes;
  // A table of INT_MAX + 1 slots cannot fit in any block. The call must fail with
  // ERR_OUT_OF_MEMORY and keep the same block, free count and items.
  EXPECT_EQ(TLIBCSzListInsert(list.handle(), INT_MAX, "x"), -1);
  EXPECT_EQ(error_code_get(), ERR_OUT_OF_MEMORY);
  EXPECT_EQ(list.get(), block);
  EXPECT_EQ(list->freeBytes, free_before);
  EXPECT_EQ(items_of(list.get()), (std::vector<std::string>{"a", "b"}));
}

TEST(SzListAppend, LongTextDoublesAsOftenAsNeededInOneCall) {
  SzListPtr list = list_of({"one", "two"});
  // Index 3 on a two-item list adds a placeholder at 2, so four items are in place before the long
  // append.
  ASSERT_EQ(TLIBCSzListInsert(list.handle(), 3, "three"), 3);
  std::string big(3000, 'z');
  // 3000 characters need 3001 + 8 bytes. Neither 1024 nor 2048 is enough, so this single append
  // must double 512 three times, to 4096.
  ASSERT_EQ(TLIBCSzListAppend(list.handle(), big.c_str()), 4);
  EXPECT_EQ(list->allocSize, 4096);
  EXPECT_EQ(items_of(list.get()), (std::vector<std::string>{"one", "two", "", "three", big}));
  // The placeholder now shares the new block's empty string.
  EXPECT_EQ(TLIBCSzListGet(list.get(), 2), list->emptyStr);
  // After growing, the placeholder still costs only its slot. The string bytes are 4 + 4 + 6 +
  // 3001 for "one", "two", "three" and the long text.
  EXPECT_EQ(list->freeBytes, 4096 - kHeader - 5 * 8 - 4 - 4 - 6 - 3001);
  expect_consistent(list.get());
}

TEST(SzListAppend, ManyItemsReadBackInOrder) {
  SzListPtr list = SzListMake();
  std::vector<std::string> expected;
  // 5000 items force many doublings; every append must still return the next index in order.
  for (int i = 0; i < 5000; ++i) {
    expected.push_back("item-" + std::to_string(i));
    ASSERT_EQ(TLIBCSzListAppend(list.handle(), expected.back().c_str()), i);
  }
  EXPECT_EQ(items_of(list.get()), expected);
  expect_consistent(list.get());
}

TEST(SzListRemove, GivesBackOnlyTheSlot) {
  SzListPtr list = list_of({"a", "b", "c"});
  int before = list->freeBytes;
  const char* removed = TLIBCSzListRemove(list.get(), 1);
  ASSERT_NE(removed, nullptr);
  EXPECT_STREQ(removed, "b");
  // Only the 8-byte slot comes back. The 2 bytes of "b" stay in string storage, where the caller's
  // pointer still reads them.
  EXPECT_EQ(list->freeBytes, before + 8);
  EXPECT_EQ(items_of(list.get()), (std::vector<std::string>{"a", "c"}));
  expect_consistent(list.get());
}

// Get and Remove both accept only indexes from 0 to itemCount - 1, and a null list fails the same
// way; none of the cases may change the list.
TEST(SzListAccess, IndexesOutsideTheListAreBadParameters) {
  SzListPtr empty = SzListMake();
  SzListPtr three = list_of({"a", "b", "c"});
  const struct {
    const char* name;
    TLIBSzList* list;
    int index;
  } cases[] = {
      {.name = "no list", .list = nullptr, .index = 0},
      {.name = "empty list", .list = empty.get(), .index = 0},
      {.name = "negative", .list = three.get(), .index = -1},
      {.name = "at count", .list = three.get(), .index = 3},
      {.name = "far out", .list = three.get(), .index = 99},
  };
  for (const auto& c : cases) {
    error_set(0, nullptr, 0);
    EXPECT_EQ(TLIBCSzListGet(c.list, c.index), nullptr) << c.name;
    EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER) << c.name;
    error_set(0, nullptr, 0);
    EXPECT_EQ(TLIBCSzListRemove(c.list, c.index), nullptr) << c.name;
    EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER) << c.name;
  }
  EXPECT_EQ(items_of(three.get()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SzListFind, FirstEqualItemCaseSensitive) {
  SzListPtr list = list_of({"Alpha", "beta", "alpha", "beta"});
  EXPECT_EQ(TLIBCSzListFind(list.get(), "beta"), 1);
  EXPECT_EQ(TLIBCSzListFind(list.get(), "alpha"), 2);
  // A marker error set beforehand shows that a miss records nothing. A null string, by contrast,
  // replaces the marker with ERR_BAD_PARAMETER.
  error_set(0x1234, "mark", 1);
  EXPECT_EQ(TLIBCSzListFind(list.get(), "ALPHA"), -1);
  EXPECT_EQ(error_code_get(), 0x1234u) << "not found records nothing";
  EXPECT_EQ(TLIBCSzListFind(list.get(), nullptr), -1);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
  error_set(0, nullptr, 0);
  EXPECT_EQ(TLIBCSzListFind(nullptr, "a"), -1);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
}

TEST(SzListExpand, DoublesAndCompactsAwayRemovedItems) {
  // Removing the 100-character item leaves its 101 bytes behind in string storage. Inserting "end"
  // at 3 then makes index 2 a placeholder.
  SzListPtr list = list_of({"keep", std::string(100, 'r'), "also"});
  ASSERT_NE(TLIBCSzListRemove(list.get(), 1), nullptr);
  ASSERT_EQ(TLIBCSzListInsert(list.handle(), 3, "end"), 3);
  // Expand frees the block it is given once it succeeds, so ownership is released first and the
  // new block is adopted by owner.
  TLIBSzList* grown = TLIBCSzListExpand(list.release());
  ASSERT_NE(grown, nullptr);
  SzListPtr owner(grown);
  EXPECT_EQ(grown->allocSize, 1024);
  EXPECT_EQ(items_of(grown), (std::vector<std::string>{"keep", "also", "", "end"}));
  // Compaction copies only live strings: "keep", "also" and "end" cost 5 + 5 + 4 bytes. The
  // removed item's 101 bytes are gone, and the placeholder costs nothing.
  EXPECT_EQ(grown->freeBytes, 1024 - kHeader - 4 * 8 - 5 - 5 - 4);
  expect_consistent(grown);
}

TEST(SzListExpand, ABlockThatCannotDoubleIsLeftUntouched) {
  // More than half of the largest int: doubling cannot be represented.
  SzListPtr list(TLIBCSzListAlloc(INT_MAX / 2 + 1));
  ASSERT_TRUE(list);
  ASSERT_EQ(TLIBCSzListAppend(list.handle(), "x"), 0);
  error_set(0, nullptr, 0);
  // get, not release: a failed Expand leaves the old block untouched and still owned by list.
  EXPECT_EQ(TLIBCSzListExpand(list.get()), nullptr);
  EXPECT_EQ(error_code_get(), ERR_OUT_OF_MEMORY);
  EXPECT_EQ(items_of(list.get()), (std::vector<std::string>{"x"}));
}

// Twenty 200-character items need 20 * (201 + 8) = 4180 bytes, so the first round grows the block
// past 4096. Each later Reset keeps that size, and the same load then fits without moving the
// block.
TEST(SzListReset, KeepsTheBlockSoAReusedListStopsGrowing) {
  SzListPtr list = SzListMake();
  std::string line(200, 'l');
  for (int round = 0; round < 3; ++round) {
    TLIBCSzListReset(list.get());
    EXPECT_EQ(list->itemCount, 0);
    EXPECT_EQ(list->freeBytes, list->allocSize - kHeader);
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(TLIBCSzListAppend(list.handle(), line.c_str()), i);
    }
    expect_consistent(list.get());
  }
  TLIBSzList* block = list.get();
  TLIBCSzListReset(list.get());
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(TLIBCSzListAppend(list.handle(), line.c_str()), i);
  }
  EXPECT_EQ(list.get(), block);
  // Reset with a null list must simply return.
  TLIBCSzListReset(nullptr);
}

// size counts the terminating NUL. "a,b,c" needs 6, so size 5 fails with ERR_JOIN_TOO_LONG and
// leaves the pieces that fit ("a,b") terminated in the buffer. Size 1 leaves only "".
TEST(SzListDump2Str, JoinsWithinTheBuffer) {
  SzListPtr list = list_of({"a", "b", "c"});
  const struct {
    const char* sep;
    int size;
    int result;
    const char* text;
  } cases[] = {
      {.sep = ",", .size = 6, .result = 5, .text = "a,b,c"},
      {.sep = ",", .size = 5, .result = -1, .text = "a,b"},
      {.sep = "", .size = 6, .result = 3, .text = "abc"},
      {.sep = "", .size = 3, .result = -1, .text = "ab"},
      {.sep = ", ", .size = 8, .result = 7, .text = "a, b, c"},
      {.sep = ",", .size = 1, .result = -1, .text = ""},
  };
  for (const auto& c : cases) {
    char buffer[16];
    // Filling with 'X' makes any byte the join wrote, or failed to terminate, visible in the
    // string read back.
    std::memset(buffer, 'X', sizeof buffer);
    error_set(0, nullptr, 0);
    EXPECT_EQ(TLIBCSzListDump2Str(list.get(), c.sep, buffer, c.size), c.result)
        << "'" << c.sep << "' " << c.size;
    EXPECT_EQ(std::string(buffer), c.text) << "'" << c.sep << "' " << c.size;
    // A successful join leaves the cleared error code at 0.
    EXPECT_EQ(error_code_get(), c.result < 0 ? ERR_JOIN_TOO_LONG : 0u)
        << "'" << c.sep << "' " << c.size;
  }
  SzListPtr empty = SzListMake();
  char buffer[4] = "zz";
  // An empty list joins to "" with length 0, writing over the buffer's old text.
  EXPECT_EQ(TLIBCSzListDump2Str(empty.get(), ",", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
}

TEST(SzListDump2Str, BadParameters) {
  SzListPtr list = list_of({"a"});
  char buffer[8];
  const struct {
    const char* name;
    const TLIBSzList* list;
    const char* sep;
    char* buffer;
    int size;
  } cases[] = {
      {.name = "no list", .list = nullptr, .sep = ",", .buffer = buffer, .size = 8},
      {.name = "no separator", .list = list.get(), .sep = nullptr, .buffer = buffer, .size = 8},
      {.name = "no buffer", .list = list.get(), .sep = ",", .buffer = nullptr, .size = 8},
      {.name = "zero size", .list = list.get(), .sep = ",", .buffer = buffer, .size = 0},
      {.name = "negative size", .list = list.get(), .sep = ",", .buffer = buffer, .size = -1},
  };
  for (const auto& c : cases) {
    error_set(0, nullptr, 0);
    EXPECT_EQ(TLIBCSzListDump2Str(c.list, c.sep, c.buffer, c.size), -1) << c.name;
    EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER) << c.name;
  }
}

TEST(StrSepNonEmpty, SkipsRunsOfDelimiters) {
  // Leading, repeated and trailing delimiters yield no pieces. Spaces are not in the delimiter
  // set, so they stay inside " a" and "b ".
  char text[] = ",, a,b ;;c,";
  char* cursor = text;
  std::vector<std::string> pieces;
  while (const char* piece = TLIBCStrSepNonEmpty(&cursor, ",;")) {
    pieces.emplace_back(piece);
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{" a", "b ", "c"}));
  // Once the text is used up the cursor is set to null, and a further call on it also gives null.
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(TLIBCStrSepNonEmpty(&cursor, ","), nullptr);
  char only[] = ",,,";
  cursor = only;
  // Text made only of delimiters has no token at all.
  EXPECT_EQ(TLIBCStrSepNonEmpty(&cursor, ","), nullptr);
  EXPECT_EQ(TLIBCStrSepNonEmpty(nullptr, ","), nullptr);
  cursor = only;
  EXPECT_EQ(TLIBCStrSepNonEmpty(&cursor, nullptr), nullptr);
}

TEST(StrTok, AppendsNonEmptyPiecesAfterExistingItems) {
  const struct {
    const char* text;
    const char* delimiters;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,,b,", ",", {"a", "b"}},
      {"", ",", {}},
      {"one two\tthree", " \t", {"one", "two", "three"}},
      {"no-delimiter", ",", {"no-delimiter"}},
  };
  for (const auto& c : cases) {
    // Each case starts from a list holding "old", to show that pieces are appended after existing
    // items rather than replacing them.
    SzListPtr list = list_of({"old"});
    EXPECT_EQ(TLIBCStrTok(c.text, c.delimiters, list.handle()), static_cast<int>(c.pieces.size()))
        << c.text;
    std::vector<std::string> expected{"old"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(items_of(list.get()), expected) << c.text;
  }
  std::string source = "x,y";
  SzListPtr list = SzListMake();
  EXPECT_EQ(TLIBCStrTok(source.c_str(), ",", list.handle()), 2);
  EXPECT_EQ(source, "x,y") << "the caller's string is not cut";
}

TEST(StrTok, ManyPiecesGrowTheList) {
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text += "piece" + std::to_string(i) + ";";
  }
  SzListPtr list = SzListMake();
  // 300 pieces of about 8 to 9 characters plus their slots far exceed 512 bytes. StrTok must
  // therefore grow the list through the handle and update it.
  EXPECT_EQ(TLIBCStrTok(text.c_str(), ";", list.handle()), 300);
  EXPECT_EQ(list->itemCount, 300);
  EXPECT_STREQ(TLIBCSzListGet(list.get(), 299), "piece299");
}

TEST(StrTok, BadParameters) {
  SzListPtr list = SzListMake();
  TLIBSzList* none = nullptr;
  const struct {
    const char* name;
    const char* text;
    const char* delimiters;
    TLIBSzList** handle;
  } cases[] = {
      {.name = "no string", .text = nullptr, .delimiters = ",", .handle = list.handle()},
      {.name = "no delimiters", .text = "a", .delimiters = nullptr, .handle = list.handle()},
      {.name = "no handle", .text = "a", .delimiters = ",", .handle = nullptr},
      {.name = "no list", .text = "a", .delimiters = ",", .handle = &none},
  };
  for (const auto& c : cases) {
    error_set(0, nullptr, 0);
    EXPECT_EQ(TLIBCStrTok(c.text, c.delimiters, c.handle), -1) << c.name;
    EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER) << c.name;
  }
  EXPECT_EQ(list->itemCount, 0);
}

TEST(SzListPtr, OwnsAndMoves) {
  SzListPtr first = list_of({"a"});
  TLIBSzList* block = first.get();
  SzListPtr second(std::move(first));
  // A moved-from owner holds null, so its destructor frees nothing.
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), block);
  SzListPtr third = list_of({"b"});
  // Move assignment frees the list third held ("b") and takes over block.
  third = std::move(second);
  EXPECT_EQ(third.get(), block);
  EXPECT_EQ(items_of(third.get()), (std::vector<std::string>{"a"}));
}

}  // namespace
