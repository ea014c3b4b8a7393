#pragma once
// CNoDestroy<T>: a process-wide object that is built on first use and never
// destroyed, held in the static storage of the module that defines it.
//
// Late callers (destructors that run at exit after the module's own, threads
// still working while the process exits) may use it at any time, so it must
// outlive everything. Unlike an object made with new, it lives in the
// module's own storage: when the shared library is unloaded, it goes with
// it and what it held on the heap is its only trace. Registries that are
// empty by then (every handle closed) leave nothing behind.
//
//   SRegistry& Registry() {
//     static plat::CNoDestroy<SRegistry> registry;  // safe from any thread
//     return *registry;
//   }

#include <new>
#include <utility>

namespace plat {

template <class T>
class CNoDestroy {
 public:
  template <class... Args>
  explicit CNoDestroy(Args&&... args) {
    new (m_storage) T(std::forward<Args>(args)...);
  }
  // Never destroys the object: that is the point.
  ~CNoDestroy() = default;
  CNoDestroy(const CNoDestroy&) = delete;
  CNoDestroy& operator=(const CNoDestroy&) = delete;

  T& operator*() { return *Get(); }
  T* operator->() { return Get(); }
  T* Get() { return std::launder(reinterpret_cast<T*>(m_storage)); }

 private:
  alignas(T) unsigned char m_storage[sizeof(T)];
};

}  // namespace plat
