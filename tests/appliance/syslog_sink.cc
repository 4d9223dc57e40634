/*
 * Collects the appliance's system log. A datagram socket is bound at a path, and each received
 * datagram is appended to a file as one escaped line that the test later splits back into records.
 * syslog_sink_open must come first; syslog_sink_drain empties the queue whenever it is called.
 * syslog_records_parse unescapes each line for syslog_record_parse, which takes off the priority,
 * the timestamp and the tag in that order.
 */
#include "tests/appliance/syslog_sink.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "tests/appliance/file_io.h"
#include "tests/appliance/standin_record.h"

namespace appliance {

int syslog_sink_open(const std::string& path, std::string* error) {
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // sun_path needs room for a terminating NUL, which the zeroed address supplies.
  if (path.size() >= sizeof address.sun_path) {
    *error = "socket path too long: " + path;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size());
  // The socket is non-blocking, so the drain loop ends once recv finds the queue empty.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = "cannot bind log socket " + path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  // Every account may log, as through a system's own /dev/log.
  if (chmod(path.c_str(), 0666) != 0) {
    *error = "cannot open log socket " + path + " to every account: " + std::strerror(errno);
    close(fd);
    return -1;
  }
  // Senders block rather than lose messages when the queue fills.
  int size = 4 << 20;
  // Raising the buffer past the system limit needs privilege; a failure here is not treated as an
  // error.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  return fd;
}

void syslog_sink_drain(int socket, int out_fd) {
  static char buffer[65536];
  while (true) {
    ssize_t n = recv(socket, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    // Escaping keeps a datagram that contains line feeds on a single line of the file.
    write_all(out_fd, escape_field(std::string_view(buffer, static_cast<size_t>(n))) + '\n');
  }
}

namespace {

// "Mmm dd hh:mm:ss " as the C library's syslog writes it.
bool is_timestamp(std::string_view text) {
  if (text.size() < 16) return false;
  auto digit_or_blank = [](char c) {
    return c == ' ' || std::isdigit(static_cast<unsigned char>(c));
  };
  return std::isalpha(static_cast<unsigned char>(text[0])) && text[3] == ' ' &&
         digit_or_blank(text[4]) && std::isdigit(static_cast<unsigned char>(text[5])) &&
         text[6] == ' ' && text[9] == ':' && text[12] == ':' && text[15] == ' ';
}

}  // namespace

SyslogRecord syslog_record_parse(std::string_view raw) {
  SyslogRecord record;
  record.raw = std::string(raw);
  std::string_view rest = raw;
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  // A priority such as "<11>" gives severity 11 & 7 = 3 and facility 11 & ~7 = 8. A header with a
  // non-digit stays part of the message.
  if (rest.size() > 2 && rest[0] == '<') {
    size_t close = rest.find('>');
    if (close != std::string_view::npos && close > 1) {
      int priority = 0;
      bool numeric = true;
      for (char c : rest.substr(1, close - 1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) numeric = false;
        priority = priority * 10 + (c - '0');
      }
      if (numeric) {
        record.severity = priority & 7;
        record.facility = priority & ~7;
        rest.remove_prefix(close + 1);
      }
    }
  }
  if (is_timestamp(rest)) rest.remove_prefix(16);
  size_t colon = rest.find(": ");
  size_t blank = rest.find(' ');
  // A tag is taken only when ": " comes before the first blank: "updater[42]: done" gives the tag
  // "updater[42]", while "a b: c" stays whole as the message.
  if (colon != std::string_view::npos && colon < blank) {
    record.tag = std::string(rest.substr(0, colon));
    rest.remove_prefix(colon + 2);
  }
  record.message = std::string(rest);
  return record;
}

std::vector<SyslogRecord> syslog_records_parse(std::string_view content) {
  std::vector<SyslogRecord> records;
  while (!content.empty()) {
    size_t end = content.find('\n');
    records.push_back(syslog_record_parse(unescape_field(content.substr(0, end))));
    if (end == std::string_view::npos) break;
    // After a final line feed nothing is left, so the loop ends without adding an empty record.
    content.remove_prefix(end + 1);
  }
  return records;
}

}  // namespace appliance
