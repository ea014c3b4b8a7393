#pragma once
// A device whose card files live in a folder, one host file per card file id,
// so that every process of a test sees one card. It counts the file commands
// it serves; everything else is CDevice's, with no transport behind it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "device/Device.h"

namespace devtest {

using Bytes = std::vector<uint8_t>;

// The card's answers the fake gives.
inline constexpr QVRESULT kSwFileNotFound = QvCardStatus(0x6A82);
inline constexpr QVRESULT kSwWrongOffset = QvCardStatus(0x6B00);

class CFakeFileDevice final : public CDevice {
 public:
  struct SRelease {
    void operator()(CFakeFileDevice* p) const {
      if (p != nullptr) p->Release();
    }
  };
  using Ptr = std::unique_ptr<CFakeFileDevice, SRelease>;

  static Ptr Make(std::string cardDir) { return Ptr(new CFakeFileDevice(std::move(cardDir))); }

  // The card's files, for the tests to set up and look at.
  static std::string FilePath(const std::string& cardDir, uint16_t wFileId) {
    char name[8];
    std::snprintf(name, sizeof name, "%04X", wFileId);
    return cardDir + "/" + name;
  }
  static void PutFile(const std::string& cardDir, uint16_t wFileId, const Bytes& data) {
    std::ofstream out(FilePath(cardDir, wFileId), std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out.flush()) std::perror("PutFile");
  }
  static Bytes GetFile(const std::string& cardDir, uint16_t wFileId) {
    std::ifstream in(FilePath(cardDir, wFileId), std::ios::binary);
    if (!in) return {};
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Card files have a fixed size: a read gets what is there from the offset
  // (possibly less than asked), a write must fit.
  QVRESULT ReadFile(uint16_t wFileId, uint16_t wOffset, uint8_t* pbData, uint32_t* pulLen,
                    uint32_t ulMode) override {
    ++m_nReads;
    m_ulLastReadLen = pulLen != nullptr ? *pulLen : 0;
    if (m_rvFailRead != QVR_OK) return m_rvFailRead;
    if (pbData == nullptr || pulLen == nullptr || ulMode != 1) return QVR_INVALID_PARAM;
    Bytes file;
    if (!Load(wFileId, &file)) return kSwFileNotFound;
    if (wOffset > file.size()) return kSwWrongOffset;
    uint32_t ulLen = static_cast<uint32_t>(std::min<size_t>(*pulLen, file.size() - wOffset));
    if (m_ulShortReply != 0 && ulLen > m_ulShortReply) ulLen = m_ulShortReply;
    std::copy_n(file.begin() + wOffset, ulLen, pbData);
    *pulLen = ulLen;
    return QVR_OK;
  }
  QVRESULT WriteFile(uint16_t wFileId, uint16_t wOffset, const uint8_t* pbData, uint32_t ulLen,
                     uint32_t ulMode) override {
    ++m_nWrites;
    if (m_rvFailWrite != QVR_OK) return m_rvFailWrite;
    if (pbData == nullptr || ulMode != 1) return QVR_INVALID_PARAM;
    Bytes file;
    if (!Load(wFileId, &file)) return kSwFileNotFound;
    if (size_t{wOffset} + ulLen > file.size()) return kSwWrongOffset;
    std::copy_n(pbData, ulLen, file.begin() + wOffset);
    PutFile(m_cardDir, wFileId, file);
    return QVR_OK;
  }
  QVRESULT DeleteFile(uint16_t wFileId) override {
    ++m_nDeletes;
    if (m_rvFailDelete != QVR_OK) return m_rvFailDelete;
    std::error_code ec;
    return std::filesystem::remove(FilePath(m_cardDir, wFileId), ec) ? QVR_OK : kSwFileNotFound;
  }
  uint32_t IsUserPinVerified() override {
    ++m_nPinChecks;
    return m_bUserPinVerified;
  }

  uint32_t m_nReads = 0;
  uint32_t m_nWrites = 0;
  uint32_t m_nDeletes = 0;
  uint32_t m_nPinChecks = 0;
  uint32_t m_ulLastReadLen = 0;  // the length asked for by the last read
  uint32_t m_bUserPinVerified = 1;
  uint32_t m_ulShortReply = 0;   // nonzero: no read answers more bytes
  QVRESULT m_rvFailRead = QVR_OK;
  QVRESULT m_rvFailWrite = QVR_OK;
  QVRESULT m_rvFailDelete = QVR_OK;

 protected:
  QVRESULT Open(const char*) override { return QVR_NOT_SUPPORTED; }
  QVRESULT Close() override { return QVR_OK; }
  QVRESULT __SendAPDU(const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t) override {
    return QVR_NOT_SUPPORTED;
  }

 private:
  explicit CFakeFileDevice(std::string cardDir) : m_cardDir(std::move(cardDir)) {}
  bool Load(uint16_t wFileId, Bytes* pFile) const {
    std::error_code ec;
    if (!std::filesystem::exists(FilePath(m_cardDir, wFileId), ec)) return false;
    *pFile = GetFile(m_cardDir, wFileId);
    return true;
  }

  std::string m_cardDir;
};

}  // namespace devtest
