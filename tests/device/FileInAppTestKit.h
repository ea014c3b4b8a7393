#pragma once
// What the file-in-app tests share: a card in a temporary folder with a
// counting device on it, the process's memories released after each test,
// and a raw view of a memory to write hostile contents into.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FakeFileDevice.h"
#include "platform/SharedMemory.h"
#include "support/Rendezvous.h"
#include "support/TempSettings.h"

namespace devtest {

inline constexpr char kSN[] = "0123456789ABCDEF";
inline constexpr uint32_t kSNLen = 16;
inline constexpr char kOtherSN[] = "FEDCBA98765432100123456789ABCDEF";
inline constexpr uint32_t kOtherSNLen = 32;
inline constexpr uint16_t kApp = 0x4F03;

inline Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

inline Bytes Slice(const Bytes& b, size_t offset, size_t len) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(offset),
               b.begin() + static_cast<std::ptrdiff_t>(offset + len));
}

// The shared memory of a name as another process sees it, for writing
// contents that no well-behaved process would.
template <typename TMemory>
class CRawMemory {
 public:
  explicit CRawMemory(const char* szName) {
    EXPECT_EQ(m_memory.Open(szName, sizeof(TMemory), false), plat::ObjResult::kOk) << szName;
  }
  TMemory* operator->() { return static_cast<TMemory*>(m_memory.Data()); }
  TMemory& operator*() { return *static_cast<TMemory*>(m_memory.Data()); }

 private:
  plat::CSharedMemory m_memory;
};

// Fills an entry of either memory with the given key.
template <typename TEntry>
void PutKey(TEntry& entry, const char* sn, uint32_t snLen, uint16_t app, uint16_t fileId) {
  std::memset(&entry, 0, sizeof entry);
  entry.dwUsed = 1;
  entry.dwSNLen = snLen;
  std::memcpy(entry.abSN, sn, std::min<uint32_t>(snLen, sizeof entry.abSN));
  entry.wAppID = app;
  entry.wFileID = fileId;
}

class FileInAppTest : public ::testing::Test {
 protected:
  FileInAppTest() : m_device(CFakeFileDevice::Make(m_card.Path())) {}

  void PutFile(uint16_t fileId, const Bytes& data) const { CFakeFileDevice::PutFile(m_card.Path(), fileId, data); }
  Bytes CardFile(uint16_t fileId) const { return CFakeFileDevice::GetFile(m_card.Path(), fileId); }
  std::string Marker(const char* name) const { return m_card.Path() + "/" + name; }
  const std::string& CardDir() const { return m_card.Path(); }

  qvtest::ObjectCleanup m_cleanup;  // after the memories have gone
  qvtest::TempDir m_card;
  CFakeFileDevice::Ptr m_device;
};

}  // namespace devtest
