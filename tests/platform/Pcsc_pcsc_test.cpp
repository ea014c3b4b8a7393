// The PC/SC stand-in against pcsclite's own header: the types and values it
// declares for itself must be pcsclite's on this platform, and the library
// it loads must be the one that header describes.

#include "platform/Pcsc.h"

#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <type_traits>

#include "support/TempSettings.h"

namespace {

// The check asks for the identical type, not just an equal width. Calls take pointers such as
// PcscDword*, so if the two sides differed in width the library would write more or fewer bytes
// than the caller set aside.
static_assert(std::is_same_v<plat::PcscLong, LONG>);
static_assert(std::is_same_v<plat::PcscDword, DWORD>);
static_assert(std::is_same_v<plat::PcscContext, SCARDCONTEXT>);
static_assert(std::is_same_v<plat::PcscHandle, SCARDHANDLE>);
static_assert(sizeof(plat::SPcscIoRequest) == sizeof(SCARD_IO_REQUEST));
// Equal sizes would still hold with the two fields swapped; the offsets pin their order as well.
static_assert(offsetof(plat::SPcscIoRequest, dwProtocol) == offsetof(SCARD_IO_REQUEST, dwProtocol));
static_assert(offsetof(plat::SPcscIoRequest, cbPciLength) == offsetof(SCARD_IO_REQUEST, cbPciLength));

TEST(Pcsc, ValuesArePcscLitesOwn) {
  // The flag constants are cast to long so that they can share one table with the status codes.
  const std::pair<long, long> values[] = {
      {plat::kScardSuccess, SCARD_S_SUCCESS},
      {plat::kScardEInvalidHandle, SCARD_E_INVALID_HANDLE},
      {plat::kScardENoMemory, SCARD_E_NO_MEMORY},
      {plat::kScardEInsufficientBuffer, SCARD_E_INSUFFICIENT_BUFFER},
      {plat::kScardETimeout, SCARD_E_TIMEOUT},
      {plat::kScardENoSmartcard, SCARD_E_NO_SMARTCARD},
      {plat::kScardEProtoMismatch, SCARD_E_PROTO_MISMATCH},
      {plat::kScardENoService, SCARD_E_NO_SERVICE},
      {plat::kScardEServiceStopped, SCARD_E_SERVICE_STOPPED},
      {plat::kScardENoReadersAvailable, SCARD_E_NO_READERS_AVAILABLE},
      {plat::kScardWResetCard, SCARD_W_RESET_CARD},
      {plat::kScardWRemovedCard, SCARD_W_REMOVED_CARD},
      {static_cast<long>(plat::kScardScopeUser), SCARD_SCOPE_USER},
      {static_cast<long>(plat::kScardScopeSystem), SCARD_SCOPE_SYSTEM},
      {static_cast<long>(plat::kScardShareShared), SCARD_SHARE_SHARED},
      {static_cast<long>(plat::kScardProtocolT0), SCARD_PROTOCOL_T0},
      {static_cast<long>(plat::kScardProtocolT1), SCARD_PROTOCOL_T1},
      {static_cast<long>(plat::kScardLeaveCard), SCARD_LEAVE_CARD},
      {static_cast<long>(plat::kScardResetCard), SCARD_RESET_CARD},
  };
  // A mismatch prints the two numbers but not the constant's name, so look for the row by value.
  // The loop carries on after a failure and shows every row that differs.
  for (const auto& [ours, theirs] : values) EXPECT_EQ(ours, theirs);
  // These are variables inside the pcsclite library, not macros, so this compares data the library
  // itself carries.
  EXPECT_EQ(g_rgSCardT0Pci.dwProtocol, plat::kScardProtocolT0);
  EXPECT_EQ(g_rgSCardT1Pci.cbPciLength, sizeof(plat::SPcscIoRequest));
}

TEST(Pcsc, LoadsPcscliteAndMayBeReplaced) {
  // No service at this socket: the call reaches pcsclite and comes back.
  qvtest::TempDir dir;
  // Set before the first call, so that a daemon running on the test machine cannot answer and make
  // the call succeed. The final 1 overwrites a value inherited from the environment.
  setenv("PCSCLITE_CSOCK_NAME", (dir.Path() + "/none.comm").c_str(), 1);
  plat::IPcscApi* pApi = plat::GetPcscApi();
  ASSERT_NE(pApi, nullptr);
  plat::PcscContext hContext = 0;
  EXPECT_EQ(pApi->SCardEstablishContext(plat::kScardScopeUser, &hContext), plat::kScardENoService);

  // Its address is what the test compares; none of these bodies runs here.
  class CNone final : public plat::IPcscApi {
    plat::PcscLong SCardEstablishContext(plat::PcscDword, plat::PcscContext*) override { return 1; }
    plat::PcscLong SCardReleaseContext(plat::PcscContext) override { return 1; }
    plat::PcscLong SCardListReaders(plat::PcscContext, char*, plat::PcscDword*) override { return 1; }
    plat::PcscLong SCardConnect(plat::PcscContext, const char*, plat::PcscDword, plat::PcscDword, plat::PcscHandle*,
                                plat::PcscDword*) override {
      return 1;
    }
    plat::PcscLong SCardReconnect(plat::PcscHandle, plat::PcscDword, plat::PcscDword, plat::PcscDword,
                                  plat::PcscDword*) override {
      return 1;
    }
    plat::PcscLong SCardDisconnect(plat::PcscHandle, plat::PcscDword) override { return 1; }
    plat::PcscLong SCardStatus(plat::PcscHandle, char*, plat::PcscDword*, plat::PcscDword*, plat::PcscDword*, uint8_t*,
                               plat::PcscDword*) override {
      return 1;
    }
    plat::PcscLong SCardTransmit(plat::PcscHandle, const plat::SPcscIoRequest*, const uint8_t*, plat::PcscDword,
                                 plat::SPcscIoRequest*, uint8_t*, plat::PcscDword*) override {
      return 1;
    }
  } none;
  // The return value is the replacement set before, and null means there was none. It is not the
  // loaded library's object.
  EXPECT_EQ(plat::SetPcscApi(&none), nullptr);
  EXPECT_EQ(plat::GetPcscApi(), &none);
  // Null removes the replacement, after which the same library object as before is handed out.
  // This must happen before the test ends, because "none" is a local and the global pointer would
  // outlive it.
  EXPECT_EQ(plat::SetPcscApi(nullptr), &none);
  EXPECT_EQ(plat::GetPcscApi(), pApi);
}

}  // namespace
