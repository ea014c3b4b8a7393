#pragma once
// The process's one object of a class behind an atomic pointer, made by the
// first call that finds none; a thread that loses the race to make it takes
// the one that won. Whoever owns the pointer deletes the object.

#include <atomic>

template <class T>
T* InstanceMadeOnFirstUse(std::atomic<T*>& instance) {
  T* p = instance.load(std::memory_order_acquire);
  if (p != nullptr) return p;
  auto* pNew = new T;
  if (instance.compare_exchange_strong(p, pNew, std::memory_order_acq_rel)) return pNew;
  delete pNew;
  return p;
}
