// The process_* families as Prometheus client libraries export them on
// Linux, read from /proc at each scrape.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tools/serve/metrics.h"

namespace kp36ctl::serve {
namespace {

// to_chars gives the shortest text that reads back as the same double, whatever the locale. It
// writes no terminating zero, so the end comes from result.ptr; 32 characters are enough for any
// double.
std::string Number(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// `help` is written unescaped, so it must hold no newline or backslash.
void Family(std::string& out, const char* name, const char* type, const char* help, double value) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
         name + " " + Number(value) + "\n";
}

// The fields of /proc/self/stat after the command name, which may hold
// spaces and parentheses: field 3 (state) is the first.
bool StatFields(std::vector<std::string>& fields) {
  std::ifstream file("/proc/self/stat");
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The last ')' ends the command name even if the name has one itself: "7 (a) b) S 1" leaves "S
  // 1".
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return false;
  std::istringstream rest(text.substr(end + 1));
  fields.assign(std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>());
  // The highest field used is 24, at index 21, so 22 entries are needed.
  return fields.size() >= 22;
}

double BootTime() {
  std::ifstream file("/proc/stat");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

long OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  // Skips "." and "..". With 0, 1 and 2 open the loop counts 4, as opendir() holds one more, and 3
  // is returned.
  long count = 0;
  while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace

std::string ProcessMetrics() {
  std::string out;
  std::vector<std::string> stat;
  // CPU times and the start time are in these ticks: at 100 a second, 250 user and 50 system ticks
  // make 3 seconds.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (StatFields(stat)) {
    // Field n of the man page is stat[n - 3].
    const double cpu = (std::stod(stat[14 - 3]) + std::stod(stat[15 - 3])) / ticks;
    Family(out, "process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.", cpu);
    Family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
           std::stod(stat[23 - 3]));
    // Field 24 counts pages where field 23 counts bytes: 1000 pages of 4096 are 4096000 bytes.
    Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
           std::stod(stat[24 - 3]) * static_cast<double>(sysconf(_SC_PAGESIZE)));
    // Field 22 counts from boot, so the boot time is added to reach unix time.
    Family(out, "process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.",
           BootTime() + std::stod(stat[22 - 3]) / ticks);
  }
  // -1 means the directory could not be opened; the family is then left out.
  const long open = OpenDescriptors();
  if (open >= 0)
    Family(out, "process_open_fds", "gauge", "Number of open file descriptors.",
           static_cast<double>(open));
  rlimit limit{};
  // An unlimited setting has no number to report, so it gives no sample.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    Family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
           static_cast<double>(limit.rlim_cur));
  }
  return out;
}

}  // namespace kp36ctl::serve
