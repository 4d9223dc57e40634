// The compatibility texts of a package, "texts/<language>/strings": the
// key=value file the updater's compatibility check (-p) reads the wording
// of its reasons from, in the language the user interface asks for ("enu"
// unless told otherwise). Without the file for that language the check
// cannot judge the package at all; a missing key leaves its reason empty.
#pragma once

#include <string>
#include <vector>

// The language the check reads when the interface names none.
inline constexpr char kDefaultLanguage[] = "enu";

// The package's text file of language, relative to the package.
[[nodiscard]] std::string TextsFile(const std::string& language);

// The text file of the default language with plain English wording for
// every key the check reads.
[[nodiscard]] std::string DefaultStrings();

// What the check would make of the text file at path: one line per key that
// it lacks, cannot read back whole or that lacks the one "%s" its reason
// fills in. Empty when every key is usable. False with why when the file
// cannot be read.
[[nodiscard]] bool TextsProblems(const std::string& path, std::vector<std::string>* problems,
                                 std::string* why);

// The languages of a texts directory (its folders that hold a strings
// file), sorted.
[[nodiscard]] std::vector<std::string> TextLanguages(const std::string& texts_dir);
