// TDynamicLibrary: a shared library loaded at run time, its exports looked up by name, unloaded
// with the object. A name without a slash is searched the loader's way (LD_LIBRARY_PATH, the
// loader's cache, the system directories); a name with a slash is taken as a path.
#pragma once

#include <memory>
#include <string>

class TDynamicLibrary {
 public:
  ~TDynamicLibrary();
  TDynamicLibrary(const TDynamicLibrary&) = delete;
  TDynamicLibrary& operator=(const TDynamicLibrary&) = delete;

  // Null and the loader's reason when the library or one it needs cannot be loaded.
  static std::unique_ptr<TDynamicLibrary> Load(const std::string& name, std::string& error);

  // The address of an exported function or object; null when the library does not export it.
  void* Symbol(const char* name) const;
  const std::string& Name() const { return mName; }

 private:
  TDynamicLibrary(void* handle, std::string name) : mHandle(handle), mName(std::move(name)) {}

  void* mHandle;
  std::string mName;
};
