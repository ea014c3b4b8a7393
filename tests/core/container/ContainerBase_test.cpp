// The provider parameters of a container: the algorithm tables byte for
// byte and their enumeration, the container names, the fixed values, and
// the PIN a CSP context verifies.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ContainerTestKit.h"
#include "core/container/ContainerBase.h"
#include "core/container/ContainerNoDevice.h"
#include "device/InProcessSharedPreference.h"

namespace {

using containertest::Bytes;
using containertest::ContainerPtr;
using containertest::ContainerTest;

// Compares what GetProvParam writes, byte for byte, with values built here from little-endian
// numbers and zero-padded texts. A container keeps its place in an enumeration between calls:
// QV_CRYPT_FIRST goes back to the start and flags of 0 go on, so the order of the calls matters.
// The PIN test goes through SetProvParam and watches the card's remaining tries and the shared
// login state. The last test needs no token and sets a container's flags by hand.
Bytes U32(uint32_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                static_cast<uint8_t>(v >> 24)}; }
// s must not be longer than n, since the copy does not stop at the end of the buffer.
Bytes Text(const std::string& s, size_t n) {
  Bytes b(n, 0);
  std::copy(s.begin(), s.end(), b.begin());
  return b;
}
// Fields follow each other without gaps: 4 + 4 + 4 + 20 = 32 bytes for a row of the short table,
// 88 for the long one.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every row an enumeration hands out, until it answers 259.
std::vector<Bytes> Rows(IContainer& c, uint32_t param, uint32_t size) {
  std::vector<Bytes> rows;
  // Only the first call goes back to the start; repeating the flag would give the first row each
  // time.
  uint32_t flags = QV_CRYPT_FIRST;
  // More turns than either table has rows, 19 and 17, so an enumeration that never ended would
  // still let the test finish.
  for (int i = 0; i < 40; ++i) {
    Bytes row(size);
    uint32_t n = size;
    const QVRESULT rv = c.GetProvParam(param, row.data(), &n, flags);
    flags = 0;
    if (rv == QV_ERROR_NO_MORE_ITEMS) {
      EXPECT_EQ(n, 0u);
      break;
    }
    EXPECT_EQ(rv, QVR_OK);
    EXPECT_EQ(n, size);
    rows.push_back(row);
  }
  return rows;
}

class ContainerBaseTest : public ContainerTest {
 protected:
  ContainerPtr Verify() { return Open(nullptr, QV_CRYPT_VERIFYCONTEXT); }
};

TEST_F(ContainerBaseTest, TheAlgorithmTablesRowByRow) {
  ContainerPtr c = Verify();
  ASSERT_NE(c, nullptr);
  // A size query neither copies nor advances.
  uint32_t n = 0;
  ASSERT_EQ(c->GetProvParam(QV_PP_ENUMALGS, nullptr, &n, QV_CRYPT_FIRST), QVR_OK);
  EXPECT_EQ(n, 32u);
  Bytes row(32);
  n = 31;
  EXPECT_EQ(c->GetProvParam(QV_PP_ENUMALGS, row.data(), &n, 0), QV_ERROR_MORE_DATA);
  EXPECT_EQ(n, 32u);
  const std::vector<Bytes> algs = Rows(*c, QV_PP_ENUMALGS, 32);
  ASSERT_EQ(algs.size(), 19u);
  // Algorithm number, key bits, length of the name with its NUL (8 + 1 = 9), then the name in 20
  // bytes.
  EXPECT_EQ(algs[0], Cat({U32(0x2400), U32(2048), U32(9), Text("RSA_SIGN", 20)}));
  EXPECT_EQ(algs[16], Cat({U32(0x8008), U32(288), U32(12), Text("SSL3 SHAMD5", 20)}));
  EXPECT_EQ(algs[18], Cat({U32(0x2082), U32(256), U32(5), Text("SM2S", 20)}));
  // 0x2400 and 0xA400 both come twice, so a row is known by its position and not by its number.
  const uint32_t ids[] = {0x2400, 0xA400, 0x2400, 0xA400, 0x6601, 0x6609, 0x6603, 0x660E, 0x660F, 0x6610,
                          0x6681, 0x6684, 0x8003, 0x8083, 0x8004, 0x800C, 0x8008, 0xA082, 0x2082};
  for (size_t i = 0; i < 19; ++i) {
    uint32_t id = 0, len = 0;
    std::memcpy(&id, algs[i].data(), 4);
    std::memcpy(&len, algs[i].data() + 8, 4);
    EXPECT_EQ(id, ids[i]) << i;
    EXPECT_EQ(len, strnlen(reinterpret_cast<const char*>(algs[i].data() + 12), 20) + 1) << i;
  }
  // After the last row, 259 until CRYPT_FIRST.
  n = 32;
  EXPECT_EQ(c->GetProvParam(QV_PP_ENUMALGS, row.data(), &n, 0), QV_ERROR_NO_MORE_ITEMS);
  n = 32;
  EXPECT_EQ(c->GetProvParam(QV_PP_ENUMALGS, row.data(), &n, QV_CRYPT_FIRST), QVR_OK);
  EXPECT_EQ(row, algs[0]);

  const std::vector<Bytes> ex = Rows(*c, QV_PP_ENUMALGS_EX, 88);
  ASSERT_EQ(ex.size(), 17u);
  // After the algorithm number come the default, least and greatest key bits and a protocol field,
  // then a short and a long name, each with its length in front.
  EXPECT_EQ(ex[0], Cat({U32(0xA400), U32(1024), U32(1024), U32(2048), U32(0), U32(9), Text("RSA_KEYX", 20), U32(17),
                        Text("RSA Key Exchange", 40)}));
  EXPECT_EQ(ex[3], Cat({U32(0x6609), U32(112), U32(112), U32(112), U32(0), U32(9), Text("3DES-112", 20), U32(34),
                        Text("Data Security Standard (3DES-112)", 40)}));
  EXPECT_EQ(ex[16], Cat({U32(0x2082), U32(256), U32(256), U32(256), U32(0), U32(5), Text("SM2S", 20), U32(14),
                         Text("SM2 Signature", 40)}));
  for (size_t i = 0; i < 17; ++i) {
    uint32_t len = 0;
    // The second length sits after six numbers and the short name, 6 * 4 + 20 = 44, and the long
    // name at 48.
    std::memcpy(&len, ex[i].data() + 44, 4);
    EXPECT_EQ(len, strnlen(reinterpret_cast<const char*>(ex[i].data() + 48), 40) + 1) << i;
  }
}

TEST_F(ContainerBaseTest, FixedValuesAndUnknownParameters) {
  ContainerPtr c = Verify();
  struct {
    uint32_t param;
    uint32_t value;
  } const rows[] = {{QV_PP_IMPTYPE, 9},          {QV_PP_VERSION, 0x200},        {QV_PP_PROVTYPE, 1},
                    {QV_PP_KEYSTORAGE, 0},       {QV_PP_SIG_KEYSIZE_INC, 1024}, {QV_PP_KEYX_KEYSIZE_INC, 1024},
                    {QV_PP_KEYSPEC, 3}};
  for (const auto& row : rows) {
    Bytes v(4);
    uint32_t n = 4;
    ASSERT_EQ(c->GetProvParam(row.param, v.data(), &n, 0), QVR_OK) << row.param;
    EXPECT_EQ(v, U32(row.value)) << row.param;
  }
  Bytes name(64);
  uint32_t n = 8;
  EXPECT_EQ(c->GetProvParam(QV_PP_NAME, name.data(), &n, 0), QV_ERROR_MORE_DATA);
  // 40 characters and the NUL. The error reports the size needed, and the next call passes with
  // 64.
  EXPECT_EQ(n, 41u);
  n = 64;
  ASSERT_EQ(c->GetProvParam(QV_PP_NAME, name.data(), &n, 0), QVR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name.data())), "XRDA QVK5730 Cryptographic Provider v1.0");
  // This parameter carries no data: with no buffer and flags of 0 it succeeds and leaves the
  // length alone; with a buffer it fails and the length becomes 0.
  n = 77;
  EXPECT_EQ(c->GetProvParam(QV_PP_USE_HARDWARE_RNG, nullptr, &n, 0), QVR_OK);
  EXPECT_EQ(n, 77u);
  EXPECT_EQ(c->GetProvParam(QV_PP_USE_HARDWARE_RNG, name.data(), &n, 0), QV_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(n, 0u);
  n = 4;
  EXPECT_EQ(c->GetProvParam(QV_PP_USE_HARDWARE_RNG, nullptr, &n, 1), QV_ERROR_INVALID_PARAMETER);
  for (uint32_t param : {0u, 7u, 15u, 40u, 1000u}) {
    n = 64;
    EXPECT_EQ(c->GetProvParam(param, name.data(), &n, 0), QV_NTE_BAD_TYPE) << param;
    EXPECT_EQ(n, 0u);
  }
  EXPECT_EQ(c->GetProvParam(QV_PP_NAME, name.data(), nullptr, 0), QVR_INVALID_PARAM);
  // Record names: a verify context has none.
  n = 64;
  EXPECT_EQ(c->GetProvParam(QV_PP_CONTAINER, name.data(), &n, 0), QVR_CONTAINER_INDEX_INVALID);
  EXPECT_EQ(n, 0u);
}

TEST_F(ContainerBaseTest, ContainerNamesAreEnumeratedFromCryptFirst) {
  uint32_t i = 0;
  const std::string full(64, 'L');
  ASSERT_EQ(CreateContainer(m_pToken, "alpha", &i), QVR_OK);
  ASSERT_EQ(CreateContainer(m_pToken, full.c_str(), &i), QVR_OK);
  ContainerPtr c = Open("alpha");
  ASSERT_NE(c, nullptr);
  Bytes name(100);
  uint32_t n = 100;
  // A newly opened container does not start at the first name: until QV_CRYPT_FIRST is given it
  // has nothing to hand out.
  EXPECT_EQ(c->GetProvParam(QV_PP_ENUMCONTAINERS, name.data(), &n, 0), QV_ERROR_NO_MORE_ITEMS);
  n = 0;
  ASSERT_EQ(c->GetProvParam(QV_PP_ENUMCONTAINERS, nullptr, &n, QV_CRYPT_FIRST), QVR_OK);
  // 65 although the first name, alpha, needs 6: the size query asks for enough to hold the longer
  // name too, so one buffer does for both.
  EXPECT_EQ(n, 65u);
  n = 3;
  // A buffer too small does not use up the name: alpha still comes with the next call.
  EXPECT_EQ(c->GetProvParam(QV_PP_ENUMCONTAINERS, name.data(), &n, 0), QV_ERROR_MORE_DATA);
  EXPECT_EQ(n, 6u);
  n = 100;
  ASSERT_EQ(c->GetProvParam(QV_PP_ENUMCONTAINERS, name.data(), &n, 0), QVR_OK);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name.data())), "alpha");
  n = 100;
  ASSERT_EQ(c->GetProvParam(QV_PP_ENUMCONTAINERS, name.data(), &n, 0), QVR_OK);
  EXPECT_EQ(n, 65u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name.data())), full);
  n = 100;
  EXPECT_EQ(c->GetProvParam(QV_PP_ENUMCONTAINERS, name.data(), &n, 0), QV_ERROR_NO_MORE_ITEMS);
  for (uint32_t param : {QV_PP_CONTAINER, QV_PP_UNIQUE_CONTAINER}) {
    n = 100;
    ASSERT_EQ(c->GetProvParam(param, name.data(), &n, 0), QVR_OK);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name.data())), "alpha");
  }
  // Without a token there is nothing to list.
  ContainerPtr none;
  IContainer* p = nullptr;
  ASSERT_EQ(IContainer::OpenIContainer(nullptr, nullptr, QV_CRYPT_VERIFYCONTEXT, &p), QVR_OK);
  none.reset(p);
  n = 100;
  EXPECT_EQ(none->GetProvParam(QV_PP_ENUMCONTAINERS, name.data(), &n, QV_CRYPT_FIRST), QV_ERROR_NO_MORE_ITEMS);
  // A missing token has its own answer, unlike a verify context on a token, which reports
  // QVR_CONTAINER_INDEX_INVALID.
  EXPECT_EQ(none->GetProvParam(QV_PP_CONTAINER, name.data(), &n, 0), QVR_DEVICE_REMOVED);
}

TEST_F(ContainerBaseTest, ThePinOfAContextIsTheUsersAndLengthsAreCheckedFirst) {
  ContainerPtr c = Verify();
  const auto pin = [](const char* s) { return reinterpret_cast<const uint8_t*>(s); };
  m_pCard->ClearTrace();
  // 3 and 17 characters, one too few and one too many. The card is not asked, so no try is lost.
  for (const char* bad : {"123", "12345678901234567"}) {
    EXPECT_EQ(c->SetProvParam(QV_PP_KEYEXCHANGE_PIN, pin(bad)), QVR_PIN_LEN_RANGE) << bad;
  }
  EXPECT_EQ(Count("0420"), 0u);
  EXPECT_EQ(UserTriesLeft(), 10u);
  // Both PIN parameters verify the same user PIN, so a wrong signature PIN takes a try from the
  // one counter, 10 to 9.
  EXPECT_EQ(c->SetProvParam(QV_PP_SIGNATURE_PIN, pin("99999999")), QVR_PIN_INCORRECT);
  EXPECT_EQ(UserTriesLeft(), 9u);
  EXPECT_EQ(SharedState(), QV_IPSP_STATE_NONE);
  ASSERT_EQ(c->SetProvParam(QV_PP_KEYEXCHANGE_PIN, pin(tokentest::kUserPIN)), QVR_OK);
  EXPECT_EQ(SharedState(), QV_IPSP_STATE_USER);
  EXPECT_EQ(c->SetProvParam(QV_PP_KEYEXCHANGE_PIN, nullptr), QV_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(c->SetProvParam(QV_PP_USE_HARDWARE_RNG, pin("x")), QV_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(c->SetProvParam(QV_PP_NAME, pin("x")), QV_NTE_BAD_TYPE);
  // A blocked PIN.
  for (int i = 0; i < 10 && UserTriesLeft() > 0; ++i) c->SetProvParam(QV_PP_KEYEXCHANGE_PIN, pin("00000000"));
  // The loop above uses up the remaining tries. From then on the answer is locked and not
  // incorrect, and the earlier login is gone from the shared state.
  EXPECT_EQ(c->SetProvParam(QV_PP_KEYEXCHANGE_PIN, pin("00000000")), QVR_PIN_LOCKED);
  EXPECT_EQ(SharedState(), QV_IPSP_STATE_NONE);
}

TEST_F(ContainerBaseTest, OnlyAVerifyContextNeedsNoContainer) {
  // 0xF0000000 marks a verify context. It needs no container unless force is set or 8 is added to
  // the flags; adding 1 changes nothing. Flags without it need one.
  struct {
    uint32_t flags, force, required;
  } const rows[] = {{0xF0000000, 0, 0}, {0xF0000008, 0, 1}, {0xF0000000, 1, 1}, {0, 0, 1}, {8, 0, 1},
                    {0xF0000001, 0, 0}};
  for (const auto& row : rows) {
    // Made directly and without a token, since the rows vary nothing but the flags and force.
    IContainer* p = new CContainerNoDevice(nullptr);
    ContainerPtr c(p);
    static_cast<CContainerNoDevice*>(p)->SetParam(row.flags, nullptr, 0xFF);
    EXPECT_EQ(c->IsContainerRequired(row.force), row.required) << std::hex << row.flags << " " << row.force;
  }
}

}  // namespace
