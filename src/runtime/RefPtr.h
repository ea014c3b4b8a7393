#pragma once
// CRefPtr<T>: holds one reference on an intrusively counted object (any type
// with AddRef() and Release()).
//
// A raw pointer handed in through the constructor or Reset gains a reference
// of its own; Adopt takes over a reference the caller already owns (a fresh
// object, or one a function handed out). Detach gives the reference back to
// the caller as a raw pointer.

#include <cstddef>
#include <type_traits>
#include <utility>

template <class T>
class CRefPtr {
 public:
  CRefPtr() noexcept = default;
  CRefPtr(std::nullptr_t) noexcept {}  // NOLINT: null converts implicitly, as for a pointer
  explicit CRefPtr(T* p) noexcept : m_p(p) {
    if (m_p != nullptr) m_p->AddRef();
  }
  CRefPtr(const CRefPtr& other) noexcept : CRefPtr(other.m_p) {}
  CRefPtr(CRefPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  CRefPtr(const CRefPtr<U>& other) noexcept : CRefPtr(other.Get()) {}  // NOLINT: as pointers convert
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  CRefPtr(CRefPtr<U>&& other) noexcept : m_p(other.Detach()) {}  // NOLINT: as pointers convert
  ~CRefPtr() { Reset(); }

  CRefPtr& operator=(CRefPtr other) noexcept {
    std::swap(m_p, other.m_p);
    return *this;
  }

  // Takes over one reference owned by the caller.
  static CRefPtr Adopt(T* p) noexcept {
    CRefPtr r;
    r.m_p = p;
    return r;
  }

  // Drops the held reference (if any) and holds p with a new one.
  void Reset(T* p = nullptr) noexcept {
    if (p != nullptr) p->AddRef();
    T* old = std::exchange(m_p, p);
    if (old != nullptr) old->Release();
  }

  // Hands the reference to the caller, who must release it.
  [[nodiscard]] T* Detach() noexcept { return std::exchange(m_p, nullptr); }

  T* Get() const noexcept { return m_p; }
  T* operator->() const noexcept { return m_p; }
  T& operator*() const noexcept { return *m_p; }
  explicit operator bool() const noexcept { return m_p != nullptr; }

  friend bool operator==(const CRefPtr& a, const CRefPtr& b) noexcept { return a.m_p == b.m_p; }
  friend bool operator==(const CRefPtr& a, std::nullptr_t) noexcept { return a.m_p == nullptr; }

 private:
  T* m_p = nullptr;
};

// A fresh object whose first reference the pointer owns.
template <class T, class... Args>
CRefPtr<T> MakeRef(Args&&... args) {
  return CRefPtr<T>::Adopt(new T(std::forward<Args>(args)...));
}
