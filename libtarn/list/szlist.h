// The support library's string list: one heap block holding a header, the
// table of item pointers and the packed characters of the items.
//
//   [ TLIBSzList header | item 0 | item 1 | ... free ... | strings packed down ]
//   ^ block start         ^ table right after the header   strTop ^   emptyStr ^
//
// Items are placed in the order given; nothing sorts a list. Operations that
// may grow the block take the address of the caller's handle and update it;
// strings taken from the list stay valid until it is reset, grown or freed.
#pragma once

#include <utility>

struct TLIBSzList {
  int allocSize;   // total bytes of the block
  int itemCount;   // number of items in the table
  int freeBytes;   // bytes between the end of the table and strTop
  char* strTop;    // lowest byte used by string storage; block end when empty
  char* emptyStr;  // the block's last byte, always NUL; placeholders point here
};

// A new, empty list of at least 512 bytes, or null (out of memory).
[[nodiscard]] TLIBSzList* TLIBCSzListAlloc(int size);
void TLIBCSzListFree(TLIBSzList* list);
// Empties the list, keeping its block and size.
void TLIBCSzListReset(TLIBSzList* list);

// Stores a copy of str at index; an index past the end fills the gap with
// placeholders (empty items). Returns the index used, or -1.
[[nodiscard]] int TLIBCSzListInsert(TLIBSzList** handle, int index, const char* str);
// Inserts at the end; returns the index used, or -1.
[[nodiscard]] int TLIBCSzListAppend(TLIBSzList** handle, const char* str);
// Drops item index from the table and returns its text, or null. Only the
// slot is given back; the characters stay until the list is reset or grown.
[[nodiscard]] const char* TLIBCSzListRemove(TLIBSzList* list, int index);
// The text of item index (a placeholder reads as ""), or null.
[[nodiscard]] const char* TLIBCSzListGet(const TLIBSzList* list, int index);
// Index of the first item equal to str (placeholders never match), or -1.
[[nodiscard]] int TLIBCSzListFind(const TLIBSzList* list, const char* str);
// A copy of the list in a block twice as large, compacted; frees the old block.
// Null on failure, the old list untouched.
[[nodiscard]] TLIBSzList* TLIBCSzListExpand(TLIBSzList* list);
// Joins the items with sep into buffer. Returns the text's length, or -1.
[[nodiscard]] int TLIBCSzListDump2Str(const TLIBSzList* list, const char* sep, char* buffer,
                                      int size);

// The next non-empty token of *cursor, cut in place at a delimiter; runs of
// delimiters count as one. Null when the text is used up.
[[nodiscard]] char* TLIBCStrSepNonEmpty(char** cursor, const char* delimiters);
// Appends every non-empty piece of str to the list. Returns the number of
// pieces appended, or -1.
[[nodiscard]] int TLIBCStrTok(const char* str, const char* delimiters, TLIBSzList** handle);

// Owner of a list for C++ callers. handle() gives the address that the
// growing operations update in place.
class SzListPtr {
 public:
  SzListPtr() = default;
  explicit SzListPtr(TLIBSzList* list) : list_(list) {}
  ~SzListPtr() { TLIBCSzListFree(list_); }
  SzListPtr(SzListPtr&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  SzListPtr& operator=(SzListPtr&& other) noexcept {
    if (this != &other) {
      TLIBCSzListFree(std::exchange(list_, std::exchange(other.list_, nullptr)));
    }
    return *this;
  }
  SzListPtr(const SzListPtr&) = delete;
  SzListPtr& operator=(const SzListPtr&) = delete;

  [[nodiscard]] TLIBSzList* get() const { return list_; }
  [[nodiscard]] TLIBSzList** handle() { return &list_; }
  TLIBSzList* operator->() const { return list_; }
  explicit operator bool() const { return list_ != nullptr; }
  [[nodiscard]] TLIBSzList* release() { return std::exchange(list_, nullptr); }

 private:
  TLIBSzList* list_ = nullptr;
};

// A new list owned by the caller (empty owner when out of memory).
[[nodiscard]] inline SzListPtr SzListMake(int size = 0) {
  return SzListPtr(TLIBCSzListAlloc(size));
}
