// String lists in tests: reading all items back, building a list from items.
#pragma once

#include <string>
#include <vector>

#include "libtarn/list/szlist.h"

inline std::vector<std::string> items_of(const TLIBSzList* list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->itemCount; ++i) {
    items.emplace_back(TLIBCSzListGet(list, i));
  }
  return items;
}

// A list holding the items in order (empty owner when an append fails).
inline SzListPtr list_of(const std::vector<std::string>& items, int size = 0) {
  SzListPtr list = SzListMake(size);
  for (const auto& item : items) {
    if (!list || TLIBCSzListAppend(list.handle(), item.c_str()) < 0) {
      return SzListPtr();
    }
  }
  return list;
}
