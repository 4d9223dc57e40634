// What the stand-in programs of the appliance share with the fixture: where
// they record their calls, how a test tells them what to answer, and the
// text formats of both files.
//
// Calls file: one line per call, the argument vector (argv[0] first) as
// escaped fields separated by tabs. Rules file: one line per rule,
// "<exit status>\t<escaped output>\t<'*' any arguments | '=' exactly>\t<arg1>...".
// Escaping turns backslash, tab and line feed into "\\", "\t" and "\n".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace appliance {

// Directory of the appliance root that holds the stand-ins' files.
inline constexpr const char kStandinDir[] = "/.appliance";

std::string standin_calls_path(std::string_view tool);
std::string standin_rules_path(std::string_view tool);

std::string escape_field(std::string_view text);
std::string unescape_field(std::string_view text);

// Splits a line (without its line feed) at tabs and unescapes the fields.
std::vector<std::string> split_fields(std::string_view line);

std::string format_call(const std::vector<std::string>& argv);
std::vector<std::vector<std::string>> parse_calls(std::string_view content);

struct StandinRule {
  bool any_arguments = false;          // matches every call when set
  std::vector<std::string> arguments;  // otherwise argv[1..] must equal these
  std::string output;                  // written to standard output as it is
  int exit_status = 0;
};

std::string format_rule(const StandinRule& rule);
std::vector<StandinRule> parse_rules(std::string_view content);

// The first rule that matches argv[1..], if any.
std::optional<StandinRule> match_rule(const std::vector<StandinRule>& rules,
                                      const std::vector<std::string>& arguments);

// For the stand-in programs themselves (run inside the appliance): records
// the call in the tool's calls file (nothing when the appliance directory is
// missing); when a rule of the test matches the call, writes the rule's
// output and returns its exit status.
std::optional<int> standin_begin(std::string_view tool, int argc, char** argv);

}  // namespace appliance
