/*
 * Lists this process's thread names by reading each /proc/self/task/<tid>/comm file. It drops
 * GLib's named workers and any name starting with "pool-", then sorts the rest so two snapshots
 * can be compared.
 */
#include "support/threads.h"

#include <dirent.h>

#include <algorithm>
#include <iterator>

#include "support/temp_dir.h"

namespace kvtest {

std::vector<std::string> thread_names() {
  const std::string glib[] = {"gmain", "gdbus", "pool-spawner", "dconf worker"};
  std::vector<std::string> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string comm = read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
      // comm ends with a newline, which is trimmed so the names match the exclusion list.
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (std::find(std::begin(glib), std::end(glib), comm) == std::end(glib) && comm.rfind("pool-", 0) != 0)
        names.push_back(comm);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += n + " ";
  return s;
}

}  // namespace kvtest
