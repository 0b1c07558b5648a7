#include "core/stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

stats_counters stats;
std::vector<stats_interface> stats_interfaces;
std::vector<stats_set> stats_sets;

namespace {

stats_interface* interface_of(const char* name) {
  for (stats_interface& i : stats_interfaces)
    if (i.name == name) return &i;
  stats_interfaces.push_back(stats_interface{name, 0, 0, 0});
  return &stats_interfaces.back();
}

}  // namespace

void stats_frames(const char* interface, uint64_t n) {
  if constexpr (!STATS_ON) return;
  if (interface && n) interface_of(interface)->frames += n;
}

void stats_kernel_drops(const char* interface, uint64_t since_open) {
  if (interface) interface_of(interface)->drops_open = since_open;
}

void stats_capture_opened(const char* interface) {
  if (!interface) return;
  stats_interface* i = interface_of(interface);
  i->drops_closed += i->drops_open;
  i->drops_open = 0;
}

void stats_set_adds(const char* set, uint64_t ok, uint64_t refused) {
  if (!set || (ok == 0 && refused == 0)) return;
  for (stats_set& s : stats_sets) {
    if (s.name == set) {
      s.ok += ok;
      s.refused += refused;
      return;
    }
  }
  stats_sets.push_back(stats_set{set, ok, refused});
}

std::string stats_label(const char* name, const std::string& value) {
  std::string out = name;
  out += "=\"";
  for (const char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  out += '"';
  return out;
}

std::string stats_format(const std::vector<stats_metric>& metrics) {
  std::string out;
  char value[64];
  for (const stats_metric& m : metrics) {
    out += "# HELP ";
    out += m.name;
    out += ' ';
    out += m.help;
    out += "\n# TYPE ";
    out += m.name;
    out += ' ';
    out += m.type;
    out += '\n';
    for (const stats_sample& s : m.samples) {
      out += m.name;
      if (!s.labels.empty()) {
        out += '{';
        out += s.labels;
        out += '}';
      }
      // Counts are whole numbers, and written as such; a time has its
      // milliseconds.
      if (s.value == std::floor(s.value) && std::fabs(s.value) < 1e15)
        snprintf(value, sizeof value, " %.0f\n", s.value);
      else
        snprintf(value, sizeof value, " %.3f\n", s.value);
      out += value;
    }
  }
  return out;
}

int stats_write_file(const char* path, const std::string& text) {
  std::string tmp = std::string(path) + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  // Readable by a collector that runs as another user.
  int rc = fchmod(fd, 0644);
  size_t done = 0;
  while (rc == 0 && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      rc = -1;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 && rc == 0) rc = -1;
  if (rc == 0 && rename(tmp.c_str(), path) != 0) rc = -1;
  if (rc != 0) {
    const int saved = errno;
    (void)unlink(tmp.c_str());
    errno = saved;
  }
  return rc;
}
