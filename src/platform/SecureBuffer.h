#pragma once
// A byte buffer for secrets: wiped when it shrinks, is cleared or dies.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/Random.h"

namespace plat {

class CSecureBuffer {
 public:
  CSecureBuffer() = default;
  explicit CSecureBuffer(size_t n) : m_data(n, 0) {}
  CSecureBuffer(const void* p, size_t n)
      : m_data(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n) {}
  CSecureBuffer(const CSecureBuffer&) = default;
  CSecureBuffer& operator=(const CSecureBuffer& other) {
    if (this != &other) {
      Clear();
      m_data = other.m_data;
    }
    return *this;
  }
  CSecureBuffer(CSecureBuffer&& other) noexcept : m_data(std::move(other.m_data)) {}
  CSecureBuffer& operator=(CSecureBuffer&& other) noexcept {
    if (this != &other) {
      Clear();
      m_data = std::move(other.m_data);
    }
    return *this;
  }
  ~CSecureBuffer() { Clear(); }

  // Resizing never leaves a copy of the old bytes behind: the contents move
  // into a fresh allocation and the old one is wiped.
  void Resize(size_t n) {
    if (n <= m_data.size()) {
      SecureWipe(m_data.data() + n, m_data.size() - n);
      m_data.resize(n);
      return;
    }
    std::vector<uint8_t> grown(n, 0);
    for (size_t i = 0; i < m_data.size(); ++i) grown[i] = m_data[i];
    Clear();
    m_data = std::move(grown);
  }
  void Assign(const void* p, size_t n) {
    Clear();
    m_data.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  }
  void Clear() {
    SecureWipe(m_data.data(), m_data.size());
    m_data.clear();
  }

  uint8_t* data() { return m_data.data(); }
  const uint8_t* data() const { return m_data.data(); }
  size_t size() const { return m_data.size(); }
  bool empty() const { return m_data.empty(); }
  uint8_t& operator[](size_t i) { return m_data[i]; }
  const uint8_t& operator[](size_t i) const { return m_data[i]; }
  std::span<uint8_t> span() { return m_data; }
  std::span<const uint8_t> span() const { return m_data; }

 private:
  std::vector<uint8_t> m_data;
};

}  // namespace plat
