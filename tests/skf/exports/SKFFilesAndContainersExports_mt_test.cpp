// The file and container exports against a virtual token: arguments refused
// before any command, and files and containers of one process seen by
// another.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "skf.h"
#include "skf/SKFFilesAndContainersTest.h"
#include "skf/FileFormats.h"
#include "skf/objects/SKeyApplication.h"
#include "skf/objects/SKeyContainer.h"
#include "skf/runtime/LibraryRuntime.h"
#include "support/Child.h"
#include "support/Pattern.h"
#include "support/RecordingNotifier.h"
#include "support/SKFTokenTest.h"

namespace {

using namespace skffiles;

// Connects to the token at args[0], opens the application args[1] and
// answers 0 when its files are args[2] and its containers args[3] (names
// joined by '|'); then, with the user PIN, adds the file and container
// named in args[4] and args[5].
QV_TEST_CHILD(SKFFilesAndContainersOfAnotherProcess) {
  LibraryAttach();
  int nResult = 0;
  DEVHANDLE hDev = nullptr;
  HAPPLICATION hApp = nullptr;
  HCONTAINER hCon = nullptr;
  ULONG ulRetry = 0;
  if (SKF_ConnectDev(Text(args[0]), &hDev) != SAR_OK) {
    nResult = 10;
  } else if (SKF_OpenApplication(hDev, Text(args[1]), &hApp) != SAR_OK) {
    nResult = 11;
  } else if (Names(SKF_EnumFiles, hApp) != args[2]) {
    fprintf(stderr, "files: %s, expected %s\n", Names(SKF_EnumFiles, hApp).c_str(), args[2].c_str());
    nResult = 12;
  } else if (Names(SKF_EnumContainer, hApp) != args[3]) {
    fprintf(stderr, "containers: %s, expected %s\n", Names(SKF_EnumContainer, hApp).c_str(), args[3].c_str());
    nResult = 13;
  } else if (SKF_VerifyPIN(hApp, USER_TYPE, Text(kUserPin), &ulRetry) != SAR_OK ||
             SKF_CreateFile(hApp, Text(args[4]), 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT) != SAR_OK ||
             SKF_CreateContainer(hApp, Text(args[5]), &hCon) != SAR_OK || SKF_CloseContainer(hCon) != SAR_OK) {
    nResult = 14;
  }
  if (hApp != nullptr) SKF_CloseApplication(hApp);
  if (hDev != nullptr) SKF_DisConnectDev(hDev);
  LibraryDetach();
  return nResult;
}

// Every argument the exports check is refused before the handle is looked
// at, so nothing reaches the token.
TEST_F(SKFFilesAndContainersTest, ArgumentsAreRefusedBeforeAnyCommand) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartToken();
  HAPPLICATION hApp = CreateApp("ARGS");
  ASSERT_NE(hApp, nullptr);
  ASSERT_EQ(Login(hApp), SAR_OK);
  HCONTAINER hCon = nullptr;
  ASSERT_EQ(SKF_CreateContainer(hApp, Text("C"), &hCon), SAR_OK);
  const std::string long33(33, 'x');
  const std::string long65(65, 'x');
  BYTE ab[8] = {};
  ULONG ulLen = sizeof(ab);
  const struct {
    const char* szWhat;
    std::function<ULONG()> call;
  } cases[] = {
      {"CreateFile null name", [&] { return SKF_CreateFile(hApp, nullptr, 8, 0xFF, 0xFF); }},
      {"CreateFile size 0", [&] { return SKF_CreateFile(hApp, Text("a"), 0, 0xFF, 0xFF); }},
      {"CreateFile name 33", [&] { return SKF_CreateFile(hApp, Text(long33), 8, 0xFF, 0xFF); }},
      {"DeleteFile null name", [&] { return SKF_DeleteFile(hApp, nullptr); }},
      {"DeleteFile name 33", [&] { return SKF_DeleteFile(hApp, Text(long33)); }},
      {"EnumFiles null size", [&] { return SKF_EnumFiles(hApp, nullptr, nullptr); }},
      {"GetFileInfo name 33", [&] { return SKF_GetFileInfo(hApp, Text(long33), nullptr); }},
      {"ReadFile null out", [&] { return SKF_ReadFile(hApp, Text("a"), 0, 8, nullptr, &ulLen); }},
      {"ReadFile null length", [&] { return SKF_ReadFile(hApp, Text("a"), 0, 8, ab, nullptr); }},
      {"WriteFile null data", [&] { return SKF_WriteFile(hApp, Text("a"), 0, nullptr, 8); }},
      {"WriteFile name 33", [&] { return SKF_WriteFile(hApp, Text(long33), 0, ab, 8); }},
      {"CreateContainer null out and name", [&] { return SKF_CreateContainer(hApp, nullptr, nullptr); }},
      {"CreateContainer name 65", [&] {
         HCONTAINER h = nullptr;
         return SKF_CreateContainer(hApp, Text(long65), &h);
       }},
      {"OpenContainer name 65", [&] {
         HCONTAINER h = nullptr;
         return SKF_OpenContainer(hApp, Text(long65), &h);
       }},
      {"OpenContainer null out", [&] { return SKF_OpenContainer(hApp, Text("C"), nullptr); }},
      {"DeleteContainer name 65", [&] { return SKF_DeleteContainer(hApp, Text(long65)); }},
      {"EnumContainer null size", [&] { return SKF_EnumContainer(hApp, nullptr, nullptr); }},
      {"GetContainerType null out", [&] { return SKF_GetContainerType(hCon, nullptr); }},
      {"ImportCertificate null", [&] { return SKF_ImportCertificate(hCon, TRUE, nullptr, 8); }},
      {"ImportCertificate length 0", [&] { return SKF_ImportCertificate(hCon, TRUE, ab, 0); }},
      {"ExportCertificate null length", [&] { return SKF_ExportCertificate(hCon, TRUE, ab, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szWhat);
    ULONG ulResult = 0;
    EXPECT_TRUE(SendsNothing([&] { ulResult = c.call(); }));
    EXPECT_EQ(ulResult, SAR_INVALIDPARAMERR);
  }
  // An empty container name passes the export and is refused by the object.
  HCONTAINER hEmpty = nullptr;
  EXPECT_EQ(SKF_CreateContainer(hApp, Text(""), &hEmpty), SAR_INVALIDPARAMERR);
  EXPECT_EQ(hEmpty, nullptr);
  EXPECT_EQ(SKF_CloseContainer(hCon), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(hApp), SAR_OK);
}

// Files and containers made in one process are listed in another, and what
// the other adds is seen here, however warm this process's copies were.
TEST_F(SKFFilesAndContainersTest, AnotherProcessListsWhatOneMadeAndTheOtherWay) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartToken();
  HAPPLICATION hApp = CreateApp("SHARED");
  ASSERT_NE(hApp, nullptr);
  ASSERT_EQ(Login(hApp), SAR_OK);
  HCONTAINER hCon = nullptr;
  ASSERT_EQ(SKF_CreateFile(hApp, Text("one"), 16, 0xFF, 0xFF), SAR_OK);
  ASSERT_EQ(SKF_CreateFile(hApp, Text("two"), 16, 0xFF, 0xFF), SAR_OK);
  ASSERT_EQ(SKF_CreateContainer(hApp, Text("first"), &hCon), SAR_OK);
  ASSERT_EQ(Names(SKF_EnumFiles, hApp), "one|two");
  ASSERT_EQ(Names(SKF_EnumContainer, hApp), "first");
  EXPECT_EQ(qvtest::RunChild("SKFFilesAndContainersOfAnotherProcess",
                             {m_path, "SHARED", "one|two", "first", "three", "second"}),
            0);
  EXPECT_EQ(Names(SKF_EnumFiles, hApp), "one|two|three");
  EXPECT_EQ(Names(SKF_EnumContainer, hApp), "first|second");
  HCONTAINER hSecond = nullptr;
  EXPECT_EQ(SKF_OpenContainer(hApp, Text("second"), &hSecond), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(hSecond), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(hCon), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(hApp), SAR_OK);
}

}  // namespace
