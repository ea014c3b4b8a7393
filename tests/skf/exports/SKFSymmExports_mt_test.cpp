// The random-number, session-key and cipher exports against virtual tokens:
// every split of the streamed calls, refusals, random numbers in card-sized
// chunks and under another process's lock, and round trips for the card's
// stand-in ciphers, also of two processes at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "skf.h"
#include "skf/SKFCipherTest.h"
#include "skf/exports/SKFFrame.h"
#include "support/Child.h"
#include "support/HexBytes.h"
#include "support/Rendezvous.h"

namespace {

using qvtest::HexBytes;
using skftest::Bytes;
using skftest::Param;
using skftest::Pattern;
using skftest::SetKey;
using skftest::Streamed;
using skftest::Whole;

class SKFSymmTest : public skftest::SKFOneTokenTest {};
// Tests that start their tokens and connect them themselves.
class SKFSymmTestOwnTokens : public skftest::SKFKeyTokenTest {};

// Every split point of a message gives what the one-call form gives.
TEST_F(SKFSymmTest, UpdatesAndFinalEqualTheOneCallFormAtEverySplit) {
  DEVHANDLE hDev = m_hDev;
  struct SCase {
    const char* szName;
    ULONG ulAlg;
    ULONG ulPadding;
    size_t len;
  };
  const SCase cases[] = {{"CBC, 100 bytes padded", SGD_SM4_CBC, PKCS5_PADDING, 100},
                         {"CBC, 96 bytes", SGD_SM4_CBC, NO_PADDING, 96},
                         {"ECB, 96 bytes", SGD_SM4_ECB, NO_PADDING, 96},
                         {"OFB, 37 bytes", SGD_SM4_OFB, NO_PADDING, 37}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    HANDLE hKey = SetKey(hDev, c.ulAlg, Pattern(16, 9));
    const BLOCKCIPHERPARAM param = Param(Pattern(16, 10), c.ulPadding);
    const Bytes data = Pattern(c.len, 11);
    const Bytes whole = Whole(hKey, true, param, data);
    for (size_t cut = 0; cut <= c.len; ++cut) {
      SCOPED_TRACE(cut);
      ASSERT_EQ(Streamed(hKey, true, param, data, {cut}), whole);
      ASSERT_EQ(Streamed(hKey, false, param, whole, {cut}), data);
    }
  }
}

TEST_F(SKFSymmTest, RefusalsOfTheKeyAndCipherCalls) {
  DEVHANDLE hDev = m_hDev;
  Bytes key = Pattern(16, 1);
  HANDLE hKey = nullptr;
  // An algorithm outside the map: no handle.
  EXPECT_EQ(SKF_SetSymmKey(hDev, key.data(), SGD_SM1_CFB, &hKey), SAR_NOTINITIALIZEERR);
  EXPECT_EQ(hKey, nullptr);
  EXPECT_EQ(SKF_SetSymmKey(hDev, nullptr, SGD_SM4_ECB, &hKey), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_SetSymmKey(hDev, key.data(), SGD_SM4_ECB, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_SetSymmKey(skftest::Handle(77), key.data(), SGD_SM4_ECB, &hKey), SAR_INVALIDHANDLEERR);

  hKey = SetKey(hDev, SGD_SM4_CBC, key);
  Bytes data = Pattern(20, 2);
  uint8_t out[64];
  ULONG ulLen = sizeof(out);
  EXPECT_EQ(SKF_EncryptUpdate(hKey, data.data(), 16, out, &ulLen), SAR_NOTINITIALIZEERR) << "before the init";
  // Not whole blocks without padding.
  ASSERT_EQ(SKF_EncryptInit(hKey, Param()), SAR_OK);
  ulLen = sizeof(out);
  EXPECT_EQ(SKF_Encrypt(hKey, data.data(), 20, out, &ulLen), SAR_INDATALENERR);
  ASSERT_EQ(SKF_EncryptInit(hKey, Param()), SAR_OK);
  ulLen = sizeof(out);
  EXPECT_EQ(SKF_EncryptUpdate(hKey, data.data(), 20, out, &ulLen), SAR_OK);
  EXPECT_EQ(ulLen, 16u);
  ulLen = sizeof(out);
  EXPECT_EQ(SKF_EncryptFinal(hKey, out, &ulLen), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_DecryptInit(hKey, Param()), SAR_OK);
  ulLen = sizeof(out);
  EXPECT_EQ(SKF_Decrypt(hKey, data.data(), 20, out, &ulLen), SAR_INDATALENERR);
  // Parameters the key refuses: an IV over 32 bytes, an unknown padding.
  BLOCKCIPHERPARAM param = Param();
  param.IVLen = 33;
  EXPECT_EQ(SKF_EncryptInit(hKey, param), SAR_INVALIDPARAMERR);
  param = Param({}, 2);
  EXPECT_EQ(SKF_EncryptInit(hKey, param), SAR_INVALIDPARAMERR);
  ulLen = sizeof(out);
  EXPECT_EQ(SKF_EncryptUpdate(hKey, data.data(), 16, out, &ulLen), SAR_NOTINITIALIZEERR)
      << "the refused init started nothing";
  // A buffer too small: nothing written past it, and the operation is over.
  ASSERT_EQ(SKF_EncryptInit(hKey, Param()), SAR_OK);
  uint8_t small[32];
  memset(small, 0xEE, sizeof(small));
  ulLen = 15;
  EXPECT_EQ(SKF_Encrypt(hKey, data.data(), 16, small, &ulLen), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(Bytes(small, small + 32), Bytes(32, 0xEE));
  ulLen = sizeof(out);
  EXPECT_EQ(SKF_Encrypt(hKey, data.data(), 16, out, &ulLen), SAR_NOTINITIALIZEERR);
  // Pointers the calls need.
  ASSERT_EQ(SKF_EncryptInit(hKey, Param()), SAR_OK);
  ulLen = sizeof(out);
  EXPECT_EQ(SKF_EncryptUpdate(hKey, nullptr, 16, out, &ulLen), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_EncryptUpdate(hKey, data.data(), 16, out, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_Encrypt(hKey, data.data(), 16, out, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_EncryptFinal(hKey, out, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DecryptUpdate(hKey, nullptr, 16, out, &ulLen), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_Decrypt(hKey, data.data(), 16, out, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DecryptFinal(hKey, out, nullptr), SAR_INVALIDPARAMERR);
  // A null output asks for the length.
  ulLen = 0;
  EXPECT_EQ(SKF_EncryptUpdate(hKey, data.data(), 20, nullptr, &ulLen), SAR_OK);
  EXPECT_EQ(ulLen, 16u);

  EXPECT_EQ(SKF_CloseHandle(hKey), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(hKey), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_EncryptInit(hKey, Param()), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseHandle(nullptr), SAR_INVALIDHANDLEERR);
}

TEST_F(SKFSymmTest, GenRandomAsksTheCardInChunksOf245) {
  DEVHANDLE hDev = m_hDev;
  auto challenges = [&](uint8_t le) { return m_server.CommandCount(0, {0x00, 0x84, 0x00, 0x00, le}); };
  struct SCase {
    ULONG ulLen;
    long n245;  // GET CHALLENGE of 245 bytes, then one of the rest
    uint8_t rest;
  };
  for (const SCase& c : {SCase{245, 1, 0}, SCase{246, 1, 1}, SCase{500, 2, 10}, SCase{8, 0, 8}}) {
    SCOPED_TRACE(c.ulLen);
    const long before245 = challenges(245);
    const long beforeRest = c.rest != 0 ? challenges(c.rest) : 0;
    const long beforeAll = m_server.CommandCount(0, 0x00, 0x84);
    Bytes random(c.ulLen + 1, 0);
    ASSERT_EQ(SKF_GenRandom(hDev, random.data(), c.ulLen), SAR_OK);
    EXPECT_EQ(challenges(245) - before245, c.n245);
    if (c.rest != 0) {
      EXPECT_EQ(challenges(c.rest) - beforeRest, 1);
    }
    EXPECT_EQ(m_server.CommandCount(0, 0x00, 0x84) - beforeAll, c.n245 + (c.rest != 0 ? 1 : 0));
    EXPECT_EQ(random.back(), 0) << "nothing past the length";
    EXPECT_NE(Bytes(random.begin(), random.end() - 1), Bytes(c.ulLen, 0));
  }
  // Checked before the handle.
  uint8_t b[8];
  EXPECT_EQ(SKF_GenRandom(skftest::Handle(77), nullptr, 8), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenRandom(skftest::Handle(77), b, 0), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenRandom(skftest::Handle(77), b, 8), SAR_INVALIDHANDLEERR);
}

// The token's lock, held by a caller between a challenge and the command
// that uses it, keeps random requests of others waiting.
TEST_F(SKFSymmTest, GenRandomWaitsForALockHeldByAnotherProcess) {
  DEVHANDLE hDev = m_hDev;
  qvtest::TempDir dir;
  const std::string locked = dir.Path() + "/locked";
  const std::string release = dir.Path() + "/release";
  const pid_t pid = qvtest::SpawnChild("SKFLockHolder", {m_paths[0], locked, release});
  ASSERT_TRUE(qvtest::WaitForFile(locked));
  const long before = m_server.CommandCount(0, 0x00, 0x84);
  std::atomic<ULONG> ulResult{0xFFFFFFFF};
  std::thread random([&] {
    uint8_t b[16];
    ulResult = SKF_GenRandom(hDev, b, sizeof(b));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ulResult.load(), 0xFFFFFFFFu) << "still waiting";
  EXPECT_EQ(m_server.CommandCount(0, 0x00, 0x84), before);
  qvtest::TouchFile(release);
  random.join();
  EXPECT_EQ(ulResult.load(), SAR_OK);
  EXPECT_EQ(m_server.CommandCount(0, 0x00, 0x84), before + 1);
  EXPECT_EQ(qvtest::WaitChild(pid), 0);
}

// SM1 and SSF33 keys live on the token (whose stand-in ciphers only round
// trips can check): across the card's command chunks, in every call form.
TEST_F(SKFSymmTest, CardKeysRoundTripAcrossCommandChunks) {
  DEVHANDLE hDev = m_hDev;
  const Bytes data = Pattern(5000, 3);
  const Bytes key = Pattern(16, 4);
  std::vector<Bytes> ciphertexts;
  for (const ULONG ulAlg : {SGD_SM1_ECB, SGD_SM1_CBC, SGD_SSF33_ECB, SGD_SSF33_CBC}) {
    SCOPED_TRACE(ulAlg);
    HANDLE hKey = SetKey(hDev, ulAlg, key);
    ASSERT_NE(hKey, nullptr);
    const BLOCKCIPHERPARAM param = Param(Pattern(16, 5), PKCS5_PADDING);
    const Bytes ct = Whole(hKey, true, param, data);
    ASSERT_EQ(ct.size(), 5008u);
    EXPECT_NE(Bytes(ct.begin(), ct.begin() + 16), Bytes(data.begin(), data.begin() + 16));
    EXPECT_EQ(Streamed(hKey, true, param, data, {7, 1536, 1600, 3100}), ct);
    EXPECT_EQ(Whole(hKey, false, param, ct), data);
    EXPECT_EQ(Streamed(hKey, false, param, ct, {1, 1536, 1552, 4000}), data);
    ciphertexts.push_back(ct);
    EXPECT_EQ(SKF_CloseHandle(hKey), SAR_OK);
  }
  for (size_t i = 0; i < ciphertexts.size(); ++i)
    for (size_t j = i + 1; j < ciphertexts.size(); ++j) EXPECT_NE(ciphertexts[i], ciphertexts[j]);
}

// Files that pace two processes: "p<i>" when the parent is done with step i,
// "c<i>" when the child is.
std::string Step(const std::string& dir, char who, int i) { return dir + "/" + who + std::to_string(i); }

// args: device path, algorithm, key, IV, data (hex), direction (enc|dec),
// folder, step count. Inits after the parent's init, then runs its share
// of the data after each step of the parent, and writes its output to
// <folder>/out.
QV_TEST_CHILD(SKFInterleavedCipher) {
  LibraryAttach();
  DEVHANDLE hDev = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(args[0].c_str()), &hDev) != SAR_OK) return 10;
  const ULONG ulAlg = static_cast<ULONG>(std::stoul(args[1]));
  HANDLE hKey = SetKey(hDev, ulAlg, HexBytes(args[2]));
  Bytes data = HexBytes(args[4]);
  const bool bEncrypt = args[5] == "enc";
  const std::string& dir = args[6];
  const int nSteps = std::stoi(args[7]);
  const BLOCKCIPHERPARAM param = Param(HexBytes(args[3]));
  if (!qvtest::WaitForFile(Step(dir, 'p', -1))) return 11;
  if ((bEncrypt ? SKF_EncryptInit(hKey, param) : SKF_DecryptInit(hKey, param)) != SAR_OK) return 12;
  qvtest::TouchFile(Step(dir, 'c', -1));
  Bytes out;
  const size_t piece = data.size() / static_cast<size_t>(nSteps);
  for (int i = 0; i < nSteps; ++i) {
    if (!qvtest::WaitForFile(Step(dir, 'p', i))) return 13;
    Bytes part(piece);
    ULONG ulLen = static_cast<ULONG>(part.size());
    uint8_t* p = data.data() + piece * static_cast<size_t>(i);
    const ULONG ul = bEncrypt ? SKF_EncryptUpdate(hKey, p, static_cast<ULONG>(piece), part.data(), &ulLen)
                              : SKF_DecryptUpdate(hKey, p, static_cast<ULONG>(piece), part.data(), &ulLen);
    if (ul != SAR_OK) return 14;
    out.insert(out.end(), part.begin(), part.begin() + ulLen);
    qvtest::TouchFile(Step(dir, 'c', i));
  }
  std::ofstream(dir + "/out") << qvtest::HexText(out.data(), out.size());
  SKF_CloseHandle(hKey);
  SKF_DisConnectDev(hDev);
  LibraryDetach();
  return 0;
}

// Two processes whose card keys take turns on the card's one cipher
// context, step by step: each output equals the key's output alone, in both
// forms of the card's data command (with and without the key id).
TEST_F(SKFSymmTestOwnTokens, CardKeysOfTwoProcessesInterleaveOnTheCardsOneContext) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  const int nSteps = 3;
  const Bytes data1 = Pattern(1600 * nSteps, 1);
  const Bytes data2 = Pattern(1600 * nSteps, 2);
  const Bytes key1 = Pattern(16, 3);
  const Bytes key2 = Pattern(16, 4);
  const Bytes iv1 = Pattern(16, 5);
  const Bytes iv2 = Pattern(16, 6);
  for (const bool bKeyIdForm : {true, false}) {
    // A connection finds out the card's form at its first data command.
    ASSERT_TRUE(m_server.SetCryptDataWithKeyId(0, bKeyIdForm));
    DEVHANDLE hDev = Connect(m_paths[0]);
    ASSERT_NE(hDev, nullptr);
    HANDLE hKey1 = SetKey(hDev, SGD_SM1_CBC, key1);
    HANDLE hKey2 = SetKey(hDev, SGD_SSF33_CBC, key2);
    const Bytes alone1 = Whole(hKey1, true, Param(iv1), data1);
    const Bytes alone2 = Whole(hKey2, true, Param(iv2), data2);
    EXPECT_EQ(SKF_CloseHandle(hKey2), SAR_OK);
    for (const bool bEncrypt : {true, false}) {
      SCOPED_TRACE(std::string(bKeyIdForm ? "key-id form, " : "plain form, ") + (bEncrypt ? "enc" : "dec"));
      const Bytes& in1 = bEncrypt ? data1 : alone1;
      const Bytes& in2 = bEncrypt ? data2 : alone2;
      qvtest::TempDir dir;
      const pid_t pid = qvtest::SpawnChild(
          "SKFInterleavedCipher", {m_paths[0], std::to_string(SGD_SSF33_CBC), qvtest::HexText(key2.data(), 16),
                                   qvtest::HexText(iv2.data(), 16), qvtest::HexText(in2.data(), in2.size()),
                                   bEncrypt ? "enc" : "dec", dir.Path(), std::to_string(nSteps)});
      ASSERT_EQ(bEncrypt ? SKF_EncryptInit(hKey1, Param(iv1)) : SKF_DecryptInit(hKey1, Param(iv1)), SAR_OK);
      qvtest::TouchFile(Step(dir.Path(), 'p', -1));
      Bytes out;
      const size_t piece = in1.size() / nSteps;
      for (int i = 0; i < nSteps; ++i) {
        ASSERT_TRUE(qvtest::WaitForFile(Step(dir.Path(), 'c', i - 1)));
        Bytes chunk(in1.begin() + static_cast<ptrdiff_t>(piece * i),
                    in1.begin() + static_cast<ptrdiff_t>(piece * (i + 1)));
        Bytes part(piece);
        ULONG ulLen = static_cast<ULONG>(piece);
        ASSERT_EQ(bEncrypt ? SKF_EncryptUpdate(hKey1, chunk.data(), static_cast<ULONG>(piece), part.data(), &ulLen)
                           : SKF_DecryptUpdate(hKey1, chunk.data(), static_cast<ULONG>(piece), part.data(), &ulLen),
                  SAR_OK);
        out.insert(out.end(), part.begin(), part.begin() + ulLen);
        qvtest::TouchFile(Step(dir.Path(), 'p', i));
      }
      ASSERT_EQ(qvtest::WaitChild(pid), 0);
      EXPECT_EQ(out, bEncrypt ? alone1 : data1);
      std::string childOut;
      std::ifstream(dir.Path() + "/out") >> childOut;
      EXPECT_EQ(HexBytes(childOut), bEncrypt ? alone2 : data2);
    }
    EXPECT_EQ(SKF_DisConnectDev(hDev), SAR_OK);
    Forget(hDev);
  }
}

}  // namespace
