#pragma once
// Named shared memory with the lifetime of a Windows mapping.
//
// The memory lives as long as some process holds it open: the first holder
// finds it zeroed, later holders see what the others wrote, and once the last
// holder has closed it (or died) the next opener finds it zeroed again. An
// existing memory of another size (SharedMemoryExtent below) is refused,
// never mapped past its end.
//
// A child made by fork holds the memory in its own right: closing it in one
// process never ends the other's hold, and the child keeps a valid mapping.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/NamedObject.h"

namespace plat {

// The size a memory of nSize bytes has as the system keeps it: nSize itself
// on Linux, whole pages on Windows. Two sizes name the same memory exactly
// when their extents are equal, and a memory opened without a size shows
// its extent.
uint64_t SharedMemoryExtent(uint64_t nSize);

class CSharedMemory {
 public:
  CSharedMemory();
  ~CSharedMemory();
  CSharedMemory(const CSharedMemory&) = delete;
  CSharedMemory& operator=(const CSharedMemory&) = delete;

  // Opens the memory of this name and maps all of it read-write. With bCreate
  // a memory nobody holds is made (zeroed) with nSize bytes; an existing one
  // must have exactly nSize bytes. Without bCreate only a memory that some
  // process holds opens (kNotFound otherwise); nSize 0 then accepts its size.
  // An open memory is closed first.
  ObjResult Open(std::string_view name, size_t nSize, bool bCreate);
  void Close();

  bool IsOpen() const { return m_pView != nullptr; }
  void* Data() const { return m_pView; }
  size_t Size() const { return m_nSize; }
  // True when this Open was the first hold, so the memory came back zeroed.
  bool Created() const { return m_bCreated; }
  bool Redirected() const { return m_bRedirected; }
  const std::string& ObjectName() const { return m_objectName; }

  struct SHold;  // the operating system's side of the hold

 private:
  std::unique_ptr<SHold> m_pHold;
  void* m_pView = nullptr;
  size_t m_nSize = 0;
  bool m_bCreated = false;
  bool m_bRedirected = false;
  std::string m_objectName;
};

}  // namespace plat
