// How kernel-object names become POSIX shared-memory names (with the namespace prefix), and the
// removal of objects whose holders have all died.

#include "platform/object_names.h"

#include <dirent.h>
#include <sys/mman.h>

#include <cstdlib>

std::string ObjectPrefix() {
  const char* p = std::getenv("DNC_OBJECT_PREFIX");
  return (p && *p) ? std::string(p) : std::string("kd");
}

std::string ShmObjectName(std::string_view kind, std::string_view name) {
  std::string out = "/" + ObjectPrefix() + "." + std::string(kind) + ".";
  for (char c : name) out += (c == '/' || c == '\0') ? '_' : c;
  if (name.empty() || out.size() > 250) return std::string();  // NAME_MAX with room to spare
  return out;
}

std::string ShmHandleName(unsigned pid, unsigned value) {
  return "/" + ObjectPrefix() + ".h." + std::to_string(pid) + "." + std::to_string(value);
}

int RemoveAllObjects(const std::string& prefix) {
  int removed = 0;
  if (DIR* d = opendir("/dev/shm")) {
    const std::string p = prefix + ".";
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.compare(0, p.size(), p) == 0 && shm_unlink(("/" + n).c_str()) == 0) ++removed;
    }
    closedir(d);
  }
  return removed;
}
