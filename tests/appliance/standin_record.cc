/*
 * Records each invocation of a tool and picks its answer from prepared rules. Files sit under
 * kStandinDir as calls/<tool> and rules/<tool>. Each line holds tab-separated fields in which
 * backslash, tab and newline are escaped, so one line always holds one call or one rule.
 * standin_begin appends the full argv as a call line, then returns the exit status of the first
 * rule that matches the arguments after argv[0] and prints that rule's output to stdout. It
 * returns nullopt when there is no rules file or no rule matches.
 */
#include "tests/appliance/standin_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/appliance/file_io.h"

namespace appliance {

std::string standin_calls_path(std::string_view tool) {
  return std::string(kStandinDir) + "/calls/" + std::string(tool);
}

std::string standin_rules_path(std::string_view tool) {
  return std::string(kStandinDir) + "/rules/" + std::string(tool);
}

// Escapes each character on its own, so "a<tab>b" becomes a, backslash, t, b, and no field can
// contain a raw separator.
std::string escape_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Reverses escape_field: a backslash followed by t or n gives tab or newline, any other escaped
// character stands for itself, and a lone trailing backslash is kept.
std::string unescape_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
  }
  return out;
}

// Always yields at least one field: an empty line gives one empty field, and "a" followed by a tab
// gives "a" and "". Unescaping after the split is sound because escaped tabs contain no raw tab.
std::vector<std::string> split_fields(std::string_view line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    fields.push_back(
        unescape_field(line.substr(start, tab == std::string_view::npos ? tab : tab - start)));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return fields;
}

namespace {

// A final newline adds no empty line, so "a\nb\n" gives two lines, but blank lines in the middle
// come back as empty views.
std::vector<std::string_view> lines_of(std::string_view content) {
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    size_t end = content.find('\n');
    lines.push_back(content.substr(0, end));
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return lines;
}

// Drops argv[0], so rules match only the arguments, while the recorded call keeps the program
// name.
std::vector<std::string> arguments_of(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

}  // namespace

std::string format_call(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i != 0) line += '\t';
    line += escape_field(argv[i]);
  }
  return line + '\n';
}

std::vector<std::vector<std::string>> parse_calls(std::string_view content) {
  std::vector<std::vector<std::string>> calls;
  for (std::string_view line : lines_of(content)) calls.push_back(split_fields(line));
  return calls;
}

// Fields are exit status, output, "*" for any arguments or "=" for an exact match, then the
// arguments; exit 2 with output "ok" and exact argument -v gives "2", "ok", "=", "-v", joined by
// tabs.
std::string format_rule(const StandinRule& rule) {
  std::string line = std::to_string(rule.exit_status) + '\t' + escape_field(rule.output) + '\t' +
                     (rule.any_arguments ? "*" : "=");
  for (const std::string& argument : rule.arguments) line += '\t' + escape_field(argument);
  return line + '\n';
}

std::vector<StandinRule> parse_rules(std::string_view content) {
  std::vector<StandinRule> rules;
  for (std::string_view line : lines_of(content)) {
    std::vector<std::string> fields = split_fields(line);
    // Lines with fewer than three fields, such as blank ones, are skipped; atoi turns a
    // non-numeric status into 0.
    if (fields.size() < 3) continue;
    StandinRule rule;
    rule.exit_status = std::atoi(fields[0].c_str());
    rule.output = fields[1];
    rule.any_arguments = fields[2] == "*";
    rule.arguments.assign(fields.begin() + 3, fields.end());
    rules.push_back(std::move(rule));
  }
  return rules;
}

// The first rule in file order wins, and a "*" rule matches whatever follows it.
std::optional<StandinRule> match_rule(const std::vector<StandinRule>& rules,
                                      const std::vector<std::string>& arguments) {
  for (const StandinRule& rule : rules) {
    if (rule.any_arguments || rule.arguments == arguments) return rule;
  }
  return std::nullopt;
}

std::optional<int> standin_begin(std::string_view tool, int argc, char** argv) {
  // If the calls file cannot be opened, the call goes unrecorded but the rules still decide the
  // answer.
  int fd = open(standin_calls_path(tool).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    write_all(fd, format_call(std::vector<std::string>(argv, argv + argc)));
    close(fd);
  }
  std::optional<std::string> rules = read_whole_file(standin_rules_path(tool));
  if (!rules) return std::nullopt;
  std::optional<StandinRule> rule = match_rule(parse_rules(*rules), arguments_of(argc, argv));
  if (!rule) return std::nullopt;
  write_all(STDOUT_FILENO, rule->output);
  return rule->exit_status;
}

}  // namespace appliance
