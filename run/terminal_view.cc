/*
 * Keeps one process-wide View that holds the last progress letter and value, a note of the current
 * step, and an end summary. UPDTTerminalProgress records each value and, only when standard error
 * is a terminal, prints a line through ShowLine. UPDTTerminalDoing stores the note for the lines
 * that follow, and the fresh flag decides whether that note survives a change of phase. The
 * summary is kept whatever standard error is, and UPDTTerminalSummaryText reads it back.
 */
#include "run/terminal_view.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

struct View {
  bool asked = false;
  bool shown = false;
  bool progressed = false;  // a progress line was shown
  bool fresh = false;       // the note came after the last progress line
  char letter = 0;
  int value = 0;
  std::string doing;
  std::string last_line;
  bool summarised = false;
  std::string summary;
};

View& TheView() {
  static View view;
  return view;
}

std::string Format(const char* format, va_list arguments) {
  char text[512];
  // Text longer than 511 characters is cut short by vsnprintf, so a long path in a note or summary
  // loses its end.
  std::vsnprintf(text, sizeof text, format, arguments);
  return text;
}

// One line, unless it would repeat the one before (the staging rewrites
// its value every second, often the same).
void ShowLine(View& view) {
  // Values above 100 print as 100%, so 130 shows "100%".
  const int value = view.value > 100 ? 100 : view.value;
  const bool finished = view.letter == 'R' || view.letter == 'S';
  char head[64];
  if (value < 0) {
    // The value the progress file holds: the negated result.
    std::snprintf(head, sizeof head, "%-12s failed (%d)", UPDTPhaseName(view.letter), value);
  } else if (finished) {
    std::snprintf(head, sizeof head, "%s", UPDTPhaseName(view.letter));
  } else {
    std::snprintf(head, sizeof head, "%-12s %3d%%", UPDTPhaseName(view.letter), value);
  }
  std::string line = head;
  // A failed line carries no note, only the phase and the negative value.
  if (!view.doing.empty() && value >= 0) {
    line.append("  ").append(view.doing);
  }
  if (line == view.last_line) {
    return;
  }
  view.last_line = line;
  std::fprintf(stderr, "%s\n", line.c_str());
  (void)std::fflush(stderr);
}

}  // namespace

bool UPDTTerminalShown() {
  View& view = TheView();
  if (!view.asked) {
    view.asked = true;
    view.shown = isatty(STDERR_FILENO) == 1;
  }
  return view.shown;
}

const char* UPDTPhaseName(char letter) {
  switch (letter) {
    case 'A':
      return "Analysis";
    case 'P':
      return "Flash";
    case 'C':
      return "Post-actions";
    case 'R':
    case 'S':
      return "Finished";
    default:
      return "?";
  }
}

void UPDTTerminalProgress(char letter, int value) {
  if (!UPDTTerminalShown()) {
    return;
  }
  View& view = TheView();
  // A note made after the last progress line belongs to the new phase and is kept: Doing, then
  // Progress('P', 0) keeps it, but a later Progress('C', 0) with no new note clears it.
  if (view.progressed && letter != view.letter && !view.fresh) {
    view.doing.clear();  // the step of another phase is over
  }
  view.progressed = true;
  view.fresh = false;
  view.letter = letter;
  view.value = value;
  ShowLine(view);
}

void UPDTTerminalDoing(const char* format, ...) {
  if (!UPDTTerminalShown()) {
    return;
  }
  View& view = TheView();
  va_list arguments;
  va_start(arguments, format);
  view.doing = Format(format, arguments);
  va_end(arguments);
  view.fresh = true;
}

void UPDTTerminalSummary(const char* format, ...) {
  // Unlike the other entry points, this one does not check for a terminal, so the summary is
  // recorded for every kind of standard error.
  View& view = TheView();
  va_list arguments;
  va_start(arguments, format);
  view.summary = Format(format, arguments);
  va_end(arguments);
  view.summarised = true;
}

const char* UPDTTerminalSummaryText() {
  const View& view = TheView();
  return view.summarised ? view.summary.c_str() : nullptr;
}
