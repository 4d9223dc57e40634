/*
 * Keeps a single note for the whole process. Each UPDTNoteFailure replaces it, and
 * UPDTNotedFailure returns its text only when asked about the result the note was made with.
 */
#include "run/failure_note.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// The last note of this process. The updater is single-threaded.
struct Note {
  bool made = false;
  int result = 0;
  std::string text;
};

Note& LastNote() {
  static Note note;
  return note;
}

}  // namespace

void UPDTNoteFailure(int result, const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  // vsnprintf cuts a longer text at 511 characters and always ends the buffer with a terminator.
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  Note& note = LastNote();
  note.made = true;
  note.result = result;
  note.text = text;
}

const char* UPDTNotedFailure(int result) {
  const Note& note = LastNote();
  return note.made && note.result == result ? note.text.c_str() : nullptr;
}
