/*
 * Keeps a list of C strings in a single malloc block: a header, then a table of item pointers that
 * grows upward, and the characters packed downward from the block's end. freeBytes is the gap
 * between the two. Insertion doubles the block through TLIBCSzListExpand when the gap is too small
 * and updates the caller's handle. Removal gives back only a table slot, and the characters are
 * reclaimed only when Expand copies the live items. Padding slots all point at emptyStr, a single
 * NUL byte at the block's end. StrTok splits a string into this list through StrSepNonEmpty.
 */
#include "libtarn/list/szlist.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "libtarn/error/error.h"
#include "libtarn/error/log.h"
#include "libtarn/memory/malloc_ptr.h"

namespace {

constexpr const char kModuleAlloc[] = "list_alloc";
constexpr const char kModuleInsert[] = "list_insert";
constexpr const char kModuleRemove[] = "list_remove";
constexpr const char kModuleGet[] = "list_get";
constexpr const char kModuleFind[] = "list_find";
constexpr const char kModuleExpand[] = "list_expand";
constexpr const char kModuleDump[] = "list_dump_2_str";
constexpr const char kModuleTok[] = "string_tok";

// TLIBCSzListAlloc raises smaller requests to this size, so a block always has room for the
// header.
constexpr int kMinimumSize = 512;
constexpr long long kHeaderSize = sizeof(TLIBSzList);
constexpr long long kSlotSize = sizeof(char*);
// Sizes are ints: no block may grow past this.
constexpr long long kLargestBlock = INT_MAX;

// The item table starts right after the header.
[[nodiscard]] char** table(TLIBSzList* list) { return reinterpret_cast<char**>(list + 1); }
// Const twin of table() for the read-only functions.
char* const* table(const TLIBSzList* list) { return reinterpret_cast<char* const*>(list + 1); }

[[nodiscard]] char* block_end(TLIBSzList* list) {
  return reinterpret_cast<char*>(list) + list->allocSize;
}

// strTop starts at the block's end; emptyStr is its last byte, which the first stored string's NUL
// later overwrites with the same zero.
[[nodiscard]] TLIBSzList* allocate_block(int size) {
  auto* list = static_cast<TLIBSzList*>(std::malloc(static_cast<size_t>(size)));
  if (list == nullptr) {
    return nullptr;
  }
  list->allocSize = size;
  list->itemCount = 0;
  list->freeBytes = static_cast<int>(size - kHeaderSize);
  list->strTop = block_end(list);
  list->emptyStr = block_end(list) - 1;
  *list->emptyStr = '\0';
  return list;
}

[[nodiscard]] bool is_placeholder(const TLIBSzList* list, const char* item) {
  return item == list->emptyStr;
}

// Copies text (length bytes and a NUL) below strTop; returns the copy.
// The caller has checked and charges freeBytes.
[[nodiscard]] char* store_string(TLIBSzList* list, const char* text, size_t length) {
  // Moves strTop down by the string plus its NUL; for "abc" that is 4 bytes.
  list->strTop -= length + 1;
  std::memcpy(list->strTop, text, length);
  list->strTop[length] = '\0';
  return list->strTop;
}

[[nodiscard]] bool valid_index(const TLIBSzList* list, int index) {
  return list != nullptr && index >= 0 && index < list->itemCount;
}

}  // namespace

// A size of 0 or 100 gives a 512-byte block; a null result is also reported through ERROR_SET.
TLIBSzList* TLIBCSzListAlloc(int size) {
  TLIBSzList* list = allocate_block(size < kMinimumSize ? kMinimumSize : size);
  if (list == nullptr) {
    ERROR_SET(ERR_OUT_OF_MEMORY, kModuleAlloc);
  }
  return list;
}

void TLIBCSzListFree(TLIBSzList* list) { std::free(list); }

// Keeps the block and its size but forgets every item; strings handed out earlier are overwritten
// by later inserts.
void TLIBCSzListReset(TLIBSzList* list) {
  if (list == nullptr) {
    return;
  }
  list->itemCount = 0;
  list->freeBytes = static_cast<int>(list->allocSize - kHeaderSize);
  list->strTop = block_end(list);
}

// Doubles the block, for example 512 to 1024, refusing past INT_MAX / 2 so that the new size still
// fits an int. On failure the old block stays valid and is not freed.
TLIBSzList* TLIBCSzListExpand(TLIBSzList* list) {
  if (list == nullptr) {
    return nullptr;
  }
  TLIBSzList* grown =
      list->allocSize > kLargestBlock / 2 ? nullptr : allocate_block(list->allocSize * 2);
  if (grown == nullptr) {
    ERROR_SET(ERR_OUT_OF_MEMORY, kModuleExpand);
    return nullptr;
  }
  // Only live items are copied, so the characters of removed items go away.
  grown->itemCount = list->itemCount;
  for (int i = 0; i < list->itemCount; ++i) {
    const char* item = table(list)[i];
    if (is_placeholder(list, item)) {
      table(grown)[i] = grown->emptyStr;
      grown->freeBytes -= static_cast<int>(kSlotSize);
    } else {
      size_t length = std::strlen(item);
      table(grown)[i] = store_string(grown, item, length);
      grown->freeBytes -= static_cast<int>(length + 1 + kSlotSize);
    }
  }
  // Every pointer handed out by Get or Remove into the old block is invalid from here on.
  std::free(list);
  return grown;
}

// An index past the end pads the gap with placeholders. With 2 items and index 5, slots = 5 - 2 +
// 1 = 4, so need = length + 1 + 4 slot sizes; an index inside the list shifts the later items up
// by one.
int TLIBCSzListInsert(TLIBSzList** handle, int index, const char* str) {
  if (handle == nullptr || *handle == nullptr || str == nullptr || index < 0) {
    ERROR_SET(ERR_BAD_PARAMETER, kModuleInsert);
    return -1;
  }
  TLIBSzList* list = *handle;
  size_t length = std::strlen(str);
  long long slots =
      index < list->itemCount ? 1 : static_cast<long long>(index) - list->itemCount + 1;
  long long need = static_cast<long long>(length) + 1 + kSlotSize * slots;
  // A need no block can meet fails before growing anything.
  if (need > kLargestBlock - kHeaderSize) {
    ERROR_SET(ERR_OUT_OF_MEMORY, kModuleInsert);
    return -1;
  }
  // Each pass doubles the block; *handle is updated after every success, so the caller keeps the
  // current block even if a later doubling fails.
  while (list->freeBytes < need) {
    TLIBSzList* grown = TLIBCSzListExpand(list);
    if (grown == nullptr) {
      ERROR_SET(ERR_OUT_OF_MEMORY, kModuleInsert);
      return -1;
    }
    list = grown;
    *handle = list;
  }
  // The string is stored before the table moves; both fit, because need covers the characters and
  // every new slot.
  char* copy = store_string(list, str, length);
  char** items = table(list);
  if (index < list->itemCount) {
    std::memmove(items + index + 1, items + index,
                 static_cast<size_t>(list->itemCount - index) * sizeof(char*));
    ++list->itemCount;
  } else {
    for (int i = list->itemCount; i < index; ++i) {
      items[i] = list->emptyStr;
    }
    list->itemCount = index + 1;
  }
  items[index] = copy;
  // Charged once for the string and every slot, padding slots included.
  list->freeBytes -= static_cast<int>(need);
  return index;
}

int TLIBCSzListAppend(TLIBSzList** handle, const char* str) {
  if (handle == nullptr || *handle == nullptr || str == nullptr) {
    ERROR_SET(ERR_BAD_PARAMETER, kModuleInsert);
    return -1;
  }
  return TLIBCSzListInsert(handle, (*handle)->itemCount, str);
}

// Returns the removed string, which stays readable until the block is reset, expanded or freed; a
// placeholder comes back as an empty string.
const char* TLIBCSzListRemove(TLIBSzList* list, int index) {
  if (!valid_index(list, index)) {
    ERROR_SET(ERR_BAD_PARAMETER, kModuleRemove);
    return nullptr;
  }
  char** items = table(list);
  const char* removed = items[index];
  std::memmove(items + index, items + index + 1,
               static_cast<size_t>(list->itemCount - index - 1) * sizeof(char*));
  --list->itemCount;
  list->freeBytes += static_cast<int>(kSlotSize);
  return removed;
}

const char* TLIBCSzListGet(const TLIBSzList* list, int index) {
  if (!valid_index(list, index)) {
    ERROR_SET(ERR_BAD_PARAMETER, kModuleGet);
    return nullptr;
  }
  return table(list)[index];
}

// Returns the first match. Placeholders are skipped, but a stored empty string is its own copy and
// can be found.
int TLIBCSzListFind(const TLIBSzList* list, const char* str) {
  if (list == nullptr || str == nullptr) {
    ERROR_SET(ERR_BAD_PARAMETER, kModuleFind);
    return -1;
  }
  for (int i = 0; i < list->itemCount; ++i) {
    const char* item = table(list)[i];
    if (!is_placeholder(list, item) && std::strcmp(item, str) == 0) {
      return i;
    }
  }
  return -1;
}

// Joins the items with sep, a placeholder adding nothing between its separators. The memset leaves
// the terminator, and failing at total >= size keeps one byte for it: size 8 with "ab", "cd" and
// "," gives total 5 and "ab,cd". On failure the buffer keeps what was joined so far.
int TLIBCSzListDump2Str(const TLIBSzList* list, const char* sep, char* buffer, int size) {
  if (list == nullptr || sep == nullptr || buffer == nullptr || size <= 0) {
    ERROR_SET(ERR_BAD_PARAMETER, kModuleDump);
    TLOG(LOG_ERR, kModuleDump, "Parameter error");
    return -1;
  }
  std::memset(buffer, 0, static_cast<size_t>(size));
  size_t sep_length = std::strlen(sep);
  long long total = 0;
  for (int i = 0; i < list->itemCount; ++i) {
    const char* item = table(list)[i];
    size_t item_length = std::strlen(item);
    size_t joiner = i > 0 ? sep_length : 0;
    char* end = buffer + total;
    total += static_cast<long long>(item_length + joiner);
    if (total >= size) {
      ERROR_SET(ERR_JOIN_TOO_LONG, kModuleDump);
      return -1;
    }
    std::memcpy(end, sep, joiner);
    std::memcpy(end + joiner, item, item_length);
  }
  return static_cast<int>(total);
}

// Skips the empty pieces strsep gives between adjacent delimiters, so "a,,b" yields "a" and then
// "b".
char* TLIBCStrSepNonEmpty(char** cursor, const char* delimiters) {
  if (cursor == nullptr || *cursor == nullptr || delimiters == nullptr) {
    return nullptr;
  }
  char* piece;
  while ((piece = strsep(cursor, delimiters)) != nullptr) {
    if (*piece != '\0') {
      return piece;
    }
  }
  return nullptr;
}

int TLIBCStrTok(const char* str, const char* delimiters, TLIBSzList** handle) {
  if (str == nullptr || delimiters == nullptr || handle == nullptr || *handle == nullptr) {
    ERROR_SET(ERR_BAD_PARAMETER, kModuleTok);
    return -1;
  }
  // strsep writes NULs into its input, so it works on a copy that MallocPtr frees on every return.
  MallocPtr<char> copy(strdup(str));
  if (copy == nullptr) {
    ERROR_SET(ERR_OUT_OF_MEMORY, kModuleTok);
    return -1;
  }
  char* cursor = copy.get();
  int appended = 0;
  while (const char* piece = TLIBCStrSepNonEmpty(&cursor, delimiters)) {
    if (TLIBCSzListAppend(handle, piece) < 0) {
      // Items appended before a failure stay in the list.
      return -1;
    }
    ++appended;
  }
  return appended;
}
