/*
 * A test calls StartToken first: it starts one token, connects it and fills m_path and m_hDev,
 * which the other members rely on. The token's state can then be read from three sides: through
 * the exports with ListApplications and Transmit, from the card with CardTable, and from the
 * device cache with CachedTable and CachedCurrentDF. CardTable finds the token by its path and the
 * cache readers by its serial number, both at index 0, so their answers can be compared.
 */
#pragma once
// The application and access-control exports against a virtual token
// (support/SKFTokenTest.h): the fixture, the calls in the shapes the tests
// use, and the PINs the tests create applications with.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cache/Cache.h"
#include "device/Device.h"
#include "skf.h"
#include "skf/objects/SKeyDevice.h"
#include "skf/runtime/LibraryRuntime.h"
#include "support/SKFTokenTest.h"

namespace skfapp {

using Bytes = std::vector<uint8_t>;

inline constexpr ULONG kUnwritten = 0xA5A5A5A5;
inline const char* const kAdminPin = "12345678";
inline const char* const kUserPin = "87654321";
// The virtual token's device-authentication key (its image's default).
inline const Bytes kDevAuthKey = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

// {"A", "B"} gives "A|B" and no names give "". The separator depends on what is already joined, so
// an empty first name leaves no trace: {"", "B"} gives "B".
inline std::string Join(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : "|") + n;
  return s;
}

// Asks for the size first, then for the list in a buffer of that size. A failure gives an empty
// vector, as a token without applications does; *pulResult tells the two apart.
inline std::vector<std::string> ListApplications(DEVHANDLE hDev, ULONG* pulResult = nullptr) {
  ULONG ulSize = 0;
  ULONG ulResult = SKF_EnumApplication(hDev, nullptr, &ulSize);
  std::string list(ulSize, '\0');
  if (ulResult == SAR_OK) ulResult = SKF_EnumApplication(hDev, list.data(), &ulSize);
  if (pulResult != nullptr) *pulResult = ulResult;
  return ulResult == SAR_OK ? qvtest::SplitNameList(list.c_str()) : std::vector<std::string>{};
}

// A raw command through the export; the reply with its status word.
inline Bytes Transmit(DEVHANDLE hDev, Bytes command, ULONG* pulResult = nullptr) {
  // Room for the longest short-APDU reply, 256 data bytes and two status bytes.
  Bytes reply(300);
  ULONG ulLen = static_cast<ULONG>(reply.size());
  const ULONG ulResult = SKF_Transmit(hDev, command.data(), static_cast<ULONG>(command.size()), reply.data(), &ulLen);
  if (pulResult != nullptr) *pulResult = ulResult;
  // A failed call leaves no bytes, so SW gives 0 for it.
  reply.resize(ulResult == SAR_OK ? ulLen : 0);
  return reply;
}

// The last two bytes, high byte first: a reply ending in 0x90 0x00 gives 0x9000.
inline uint16_t SW(const Bytes& reply) {
  return reply.size() < 2 ? 0 : static_cast<uint16_t>(reply[reply.size() - 2] << 8 | reply[reply.size() - 1]);
}

class SKFApplicationTest : public qvtest::SKFTokenTest {
 protected:
  // A failed ASSERT leaves only this method, so the calling test still runs on unless it checks
  // HasFatalFailure.
  void StartToken() {
    StartTokens(1);
    m_path = m_paths[0];
    m_hDev = Connect(m_path);
    ASSERT_NE(m_hDev, nullptr);
  }
  // A refusal is recorded without ending the test. The fixture does not keep the handle here, so
  // the test holds the only copy this method gives out.
  HAPPLICATION Create(const char* szName, ULONG ulUserTries = 6, ULONG ulRights = SECURE_ANYONE_ACCOUNT) {
    HAPPLICATION hApp = nullptr;
    EXPECT_EQ(SKF_CreateApplication(m_hDev, const_cast<char*>(szName), const_cast<char*>(kAdminPin), 5,
                                    const_cast<char*>(kUserPin), ulUserTries, ulRights, &hApp),
              SAR_OK)
        << szName;
    return hApp;
  }
  // The first 352 bytes of the card's table, read past the library.
  Bytes CardTable() {
    IDevice* pDevice = nullptr;
    Bytes table(SKEY_APP_TABLE_SIZE);
    uint32_t ulLen = SKEY_APP_TABLE_SIZE;
    EXPECT_EQ(IDevice::CreateIDevice(m_path.c_str(), 0, 0, &pDevice), QVR_OK);
    // Without a device there is nothing to read or release; the empty result differs in size from
    // any table.
    if (pDevice == nullptr) return {};
    EXPECT_EQ(pDevice->ReadFile(SKEY_APP_TABLE_FILE_ID, 0, table.data(), &ulLen, 1), QVR_OK);
    pDevice->Release();
    return table;
  }
  // GetInfo is given no output size, so the buffer must be as large as the kind of information
  // asked for: a whole table here, two bytes in CachedCurrentDF.
  Bytes CachedTable() {
    Bytes table(SKEY_APP_TABLE_SIZE);
    const std::string sn = m_sns[0];
    EXPECT_EQ(g_pDeviceInfoCache.load()->GetInfo(sn.data(), static_cast<uint32_t>(sn.size()), table.data(),
                                                 QV_CACHE_INFO_APP_TABLE),
              QVR_OK);
    return table;
  }
  uint16_t CachedCurrentDF() {
    uint16_t wDF = 0;
    const std::string sn = m_sns[0];
    EXPECT_EQ(g_pDeviceInfoCache.load()->GetInfo(sn.data(), static_cast<uint32_t>(sn.size()), &wDF,
                                                 QV_CACHE_INFO_CURRENT_DF),
              QVR_OK);
    return wDF;
  }
  long Count(uint8_t cla, uint8_t ins) { return m_server.CommandCount(0, cla, ins); }

  std::string m_path;
  DEVHANDLE m_hDev = nullptr;
};

}  // namespace skfapp
