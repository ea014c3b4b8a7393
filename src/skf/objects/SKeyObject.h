#pragma once
// CSKeyObject: the base of every object a GM/T 0016 caller holds a handle to
// (device, application, container, session key, key agreement, MAC, hash).
//
// An object starts with one reference, owned by the code that made it
// (MakeRef). Children hold a reference on each parent they record, so a
// parent outlives its children whatever order the caller closes handles in.
//
// The handle is taken from a counter of the loaded library when the object
// is made: it is never 0 and no two objects of one load ever get the same
// value, so a handle kept after its object was closed can never reach a later
// object. Each load counts from a random start, so a handle from before an
// unload is, but for a chance of one in 2^32, unknown after the reload.
// The handle is only ever a key of the handle table; nothing turns it back
// into a pointer.

#include <atomic>
#include <cstdint>

#include "runtime/RefPtr.h"

// Class tags (m_ulObjType).
inline constexpr uint32_t SKOBJ_DEVICE = 1;
inline constexpr uint32_t SKOBJ_APPLICATION = 2;
inline constexpr uint32_t SKOBJ_CONTAINER = 3;
inline constexpr uint32_t SKOBJ_SYMMKEY = 4;
inline constexpr uint32_t SKOBJ_AGREEMENT = 5;
inline constexpr uint32_t SKOBJ_MAC = 6;
inline constexpr uint32_t SKOBJ_HASH = 7;

class CSKeyDevice;

class CSKeyObject {
 public:
  CSKeyObject(const CSKeyObject&) = delete;
  CSKeyObject& operator=(const CSKeyObject&) = delete;

  uint32_t GetObjType() const { return m_ulObjType; }
  uint64_t GetHandle() const { return m_hObject; }

  void AddRef() { m_lRefCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (m_lRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // The device reached from this object: a device is its own; a MAC reaches
  // the device of its session key; every other class its device field. Null
  // when the object has none. The object's parent references keep it alive.
  virtual CSKeyDevice* GetSKDevice() = 0;
  // The application a container belongs to; null for every other class.
  virtual CSKeyObject* GetSKApplication() { return nullptr; }

 protected:
  explicit CSKeyObject(uint32_t ulObjType);
  virtual ~CSKeyObject() = default;

 private:
  const uint32_t m_ulObjType;
  const uint64_t m_hObject;
  std::atomic<uint32_t> m_lRefCount{1};
};

using CSKeyObjectPtr = CRefPtr<CSKeyObject>;
