// Stand-in for an appliance tool whose output and exit status the test
// chooses (package tool, cluster tools, rsync). Every call is recorded; a
// call that no rule matches prints nothing and exits with the tool's
// default status.
#include "tests/appliance/standin_record.h"

int main(int argc, char** argv) {
  appliance::standin_record_call(STANDIN_TOOL, argc, argv);
  if (auto rule = appliance::standin_find_rule(STANDIN_TOOL, argc, argv)) return appliance::standin_answer(*rule);
  return STANDIN_DEFAULT_EXIT;
}
