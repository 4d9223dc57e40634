// The appliance's system log: a datagram socket at /dev/log whose messages
// are appended, one escaped line each, to a file the test reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace appliance {

struct SyslogRecord {
  int severity = -1;    // LOG_ERR, LOG_CRIT, ... (priority & 7)
  int facility = -1;    // LOG_USER, ... (priority & ~7)
  std::string tag;      // program name, with "[pid]" when the sender logged it
  std::string message;  // the text after the "tag: " header
  std::string raw;      // the datagram as received
};

// A non-blocking datagram socket bound at path. -1 with *error set on failure.
int syslog_sink_open(const std::string& path, std::string* error);

// Appends every pending datagram of socket to the file out_fd.
void syslog_sink_drain(int socket, int out_fd);

// Parses one datagram in the form "<PRI>Mmm dd hh:mm:ss tag: message".
SyslogRecord syslog_record_parse(std::string_view raw);

// Parses the sink file.
std::vector<SyslogRecord> syslog_records_parse(std::string_view content);

}  // namespace appliance
