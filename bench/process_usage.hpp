#pragma once
// What this process holds, from /proc: threads, resident memory and its peak.
#include <fstream>
#include <string>

namespace bench_usage {

inline long status_field(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  return -1;
}

inline long threads() { return status_field("Threads"); }
inline long rss_kib() { return status_field("VmRSS"); }
inline long peak_rss_kib() { return status_field("VmHWM"); }
// Starts the peak over from the memory held now.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench_usage
