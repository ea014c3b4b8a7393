// A generic SKF client of its own process signs with a container this test
// prepared: the program (client_check.c) loads the library with dlopen and
// runs the usual sequence, and OpenSSL checks the signature it printed with
// the public key it printed, which must be the one the container holds.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "skf.h"
#include "skf/SKFCipherTest.h"
#include "support/Child.h"
#include "support/HexBytes.h"
#include "support/RsaKeyKit.h"

namespace {

using qvtest::DerBytes;

class SKFClientTest : public skftest::SKFOneTokenTest {};

TEST_F(SKFClientTest, AGenericClientSignsAndVerifiesThroughDlopen) {
  HAPPLICATION hApp = nullptr;
  ASSERT_EQ(SKF_CreateApplication(m_hDev, const_cast<char*>("CLIENT"), const_cast<char*>("12345678"), 10,
                                  const_cast<char*>("87654321"), 10, SECURE_ANYONE_ACCOUNT, &hApp),
            SAR_OK);
  ULONG ulRetry = 0;
  ASSERT_EQ(SKF_VerifyPIN(hApp, USER_TYPE, const_cast<char*>("87654321"), &ulRetry), SAR_OK);
  HCONTAINER hCon = nullptr;
  ASSERT_EQ(SKF_CreateContainer(hApp, const_cast<char*>("CLIENTKEY"), &hCon), SAR_OK);
  RSAPUBLICKEYBLOB blob{};
  ASSERT_EQ(SKF_GenRSAKeyPair(hCon, 2048, &blob), SAR_OK);
  ASSERT_EQ(SKF_CloseContainer(hCon), SAR_OK);
  ASSERT_EQ(SKF_ClearSecureState(hApp), SAR_OK);
  ASSERT_EQ(SKF_CloseApplication(hApp), SAR_OK);

  const DerBytes digestInfo = qvtest::Sha256DigestInfo(DerBytes(300, 0x42));
  std::string output, errors;
  ASSERT_EQ(qvtest::RunProgram({QV_CLIENT_CHECK_PROGRAM, QV_SKF_LIBRARY, "CLIENT", "87654321",
                                qvtest::HexText(digestInfo.data(), digestInfo.size())},
                               60000, &output, &errors),
            0)
      << errors;
  std::map<std::string, DerBytes> printed;
  std::istringstream lines(output);
  for (std::string name, hex; lines >> name >> hex;) printed[name] = qvtest::HexBytes(hex);
  ASSERT_EQ(printed.size(), 3u) << output;
  EXPECT_EQ(printed["modulus"], DerBytes(blob.Modulus, blob.Modulus + 256));
  EXPECT_EQ(printed["exponent"], DerBytes(blob.PublicExponent, blob.PublicExponent + 4));
  const qvtest::PkeyPtr pkey = qvtest::PkeyFromBlob(blob);
  EXPECT_TRUE(qvtest::RsaVerifies(pkey.get(), digestInfo, printed["signature"]));
}

}  // namespace
