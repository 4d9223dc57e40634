// Freeing a fixed name at once, however large the tree at it: the entry is
// renamed to a new name beside it that nobody else chose, and the tree is
// then removed from there without descending into it, as far as a bounded
// effort goes. Used where someone else may have left a tree at a name this
// program needs.
#pragma once

#include <string>

// Renames the entry name of the directory parent to a random name of ours
// beside it, taken only if it was free; *aside gets that name. False with
// errno set when the entry could not be moved (ENOENT: nothing there).
[[nodiscard]] bool MoveAside(int parent, const std::string& name, std::string* aside);

// Removes what MoveAside put at name of parent. A file, link or FIFO is
// unlinked. Subdirectories are never descended into: their entries are
// moved up into the top directory until everything left there can be
// unlinked, so neither the depth of the tree nor the number of open
// descriptors limits the removal. What lies on another file system, and
// whatever is left when the budget of steps is spent, stays in place under
// name. True when nothing is left there.
[[nodiscard]] bool RemoveMovedAside(int parent, const std::string& name);
