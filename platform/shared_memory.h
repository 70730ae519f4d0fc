// TSharedMemory: owner of one named file mapping and of at most one mapped view of it.
// The creator of a name is unique: creating a name that a live creator holds fails.
#pragma once

#include <cstdint>

#include "platform/win32.h"

class TSharedMemory {
 public:
  explicit TSharedMemory(const char* name);
  ~TSharedMemory();
  TSharedMemory(const TSharedMemory&) = delete;
  TSharedMemory& operator=(const TSharedMemory&) = delete;

  bool CreateFileMappingA(uint32_t size);  // false also when the name exists already
  bool OpenFileMappingA();
  bool MapView(uint32_t size);             // unmaps a view still mapped first
  bool UnMapView();
  bool CloseFileMapping();
  void* GetViewPtr() const { return mpView; }
  // Linux addition: the creator of the mapping is still alive (false when nothing is open).
  bool CreatorAlive() const { return mhMapping && MappingCreatorAlive(mhMapping); }
  const char* GetName() const { return mpName; }

 private:
  HANDLE mhMapping = nullptr;
  void* mpView = nullptr;
  char* mpName = nullptr;
};
