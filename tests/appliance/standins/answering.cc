// Stand-in for an appliance tool whose output and exit status the test
// chooses (package tool, cluster tools, rsync). Every call is recorded; a
// call that no rule matches prints nothing and exits with the tool's
// default status.
#include <optional>

#include "tests/appliance/standin_record.h"

int main(int argc, char** argv) {
  if (std::optional<int> answered = appliance::standin_begin(STANDIN_TOOL, argc, argv))
    return *answered;
  return STANDIN_DEFAULT_EXIT;
}
