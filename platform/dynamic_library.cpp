// Run-time loading of shared libraries through the dynamic loader.

#include "platform/dynamic_library.h"

#include <dlfcn.h>

TDynamicLibrary::~TDynamicLibrary() { dlclose(mHandle); }

std::unique_ptr<TDynamicLibrary> TDynamicLibrary::Load(const std::string& name, std::string& error) {
  // Bound now: a library that lacks a symbol it needs fails here, not at its first call.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    error = why ? why : name + ": cannot be loaded";
    return nullptr;
  }
  return std::unique_ptr<TDynamicLibrary>(new TDynamicLibrary(handle, name));
}

void* TDynamicLibrary::Symbol(const char* name) const {
  dlerror();
  return dlsym(mHandle, name);
}
