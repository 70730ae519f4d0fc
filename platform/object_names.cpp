// Object names: the namespace prefix and the shared-memory names of objects and handles.

#include "platform/object_names.h"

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
