// The server's remote face and the remote device in front of it: the device
// layer's token script over loopback, the control lines answered as on the
// control socket, counting and failure injection shared with the hidraw
// face, unplugging seen by the device, and connections that break the
// protocol closed without holding up anybody else.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device/DeviceFactory.h"
#include "device/DeviceTestKit.h"
#include "device/TokenScript.h"
#include "support/Rendezvous.h"
#include "support/VTokenServer.h"
#include "vtoken/remote/DevRemote.h"
#include "vtoken/remote/RemoteSocket.h"
#include "vtoken/remote/RemoteTokens.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bounds each send and receive on a raw connection, so a server that neither answers nor closes
// fails the test instead of hanging it.
constexpr uint32_t kShortMs = 3000;

class VTokenRemote : public ::testing::Test {
 protected:
  void Start(uint32_t tokens) {
    ASSERT_TRUE(m_server.Start(tokens, {}, false, true)) << m_server.Error();
    // The port is known only once the server runs, since it is read from the file the server
    // leaves behind; 0 means no usable port was found there.
    m_port = vtoken::RemotePortFromFile(m_server.RemotePortFile().c_str());
    ASSERT_NE(m_port, 0);
  }
  void TearDown() override {
    // Without a call to UseTokens nothing was saved, and m_saved must not be installed.
    if (m_bReplaced) SetDevTypeOps(QV_DEV_TYPE_HID, m_saved);
    uint32_t ulCount = 0;
    IDevice::EnumDevice(0, nullptr, &ulCount);
  }
  void UseTokens(const std::vector<uint32_t>& tokens) {
    const SDevTypeOps replaced = vtoken::UseRemoteTokens(m_port, tokens);
    // Only the first call sees the original operations. A second call gets back the remote ones
    // that the first call installed, and keeping those would lose what TearDown has to restore.
    if (!m_bReplaced) m_saved = replaced;
    m_bReplaced = true;
  }
  std::vector<std::string> ListHid() {
    char list[QV_MAX_DEV_SUM][QV_DEV_NAME_SIZE];
    // Starting at 0 makes an enumeration that fails without setting the count come out as an empty
    // list, so the unfilled rows are not read.
    uint32_t ulCount = 0;
    EXPECT_EQ(IDevice::EnumDevice(QV_DEV_TYPE_HID, &list[0][0], &ulCount), QVR_OK);
    return std::vector<std::string>(&list[0], &list[0] + ulCount);
  }
  devtest::DevicePtr Open(const std::string& name) {
    // Registered before the device is created, so the named mutex is cleaned up even when opening
    // fails halfway.
    m_cleanup.AddName(devtest::MutexName(name));
    IDevice* p = nullptr;
    // EXPECT, because ASSERT cannot be used in a function that returns a value; callers therefore
    // check the pointer for null themselves.
    EXPECT_EQ(IDevice::CreateIDevice(name.c_str(), 0, 0, &p), QVR_OK) << name;
    return devtest::DevicePtr(p);
  }
  std::string Control(const std::string& line) {
    std::string answer;
    // Only a failed transfer fails here. A refused command is still a successful transfer, and its
    // "err ..." line is returned for the test to compare.
    EXPECT_TRUE(vtoken::RemoteControl(m_port, line, &answer)) << line;
    return answer;
  }
  // A raw connection that has sent these bytes.
  std::unique_ptr<vtoken::CRemoteSocket> Connect(const std::string& bytes) {
    auto socket = std::make_unique<vtoken::CRemoteSocket>();
    EXPECT_TRUE(socket->Connect(m_port));
    // Sends by size and not up to a terminator, so zero bytes inside the string reach the server.
    EXPECT_TRUE(socket->SendAll(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), kShortMs));
    return socket;
  }

  qvtest::VTokenServer m_server;
  uint16_t m_port = 0;
  SDevTypeOps m_saved;
  bool m_bReplaced = false;
  qvtest::ObjectCleanup m_cleanup;
};

TEST_F(VTokenRemote, TokenScriptRunsOverTheRemoteDevice) {
  QV_REQUIRE_VTOKEN_SERVER();
  Start(3);
  // Only the tokens asked for, in that order, and only while plugged.
  UseTokens({2, 0, 7});
  const std::string name2 = vtoken::CDevRemote::MakeName(m_port, 2);
  const std::string name0 = vtoken::CDevRemote::MakeName(m_port, 0);
  // Three tokens have the numbers 0 to 2, so 7 drops out, while 2 still comes before 0 as asked.
  ASSERT_EQ(ListHid(), (std::vector<std::string>{name2, name0}));

  std::string serial2, serial0;
  {
    // The inner block closes the device of token 2 before token 0 is opened.
    devtest::DevicePtr dev = Open(name2);
    ASSERT_NE(dev, nullptr);
    devtest::RunTokenScript(*dev, name2, QV_DEV_TYPE_HID, &serial2);
  }
  devtest::DevicePtr dev = Open(name0);
  ASSERT_NE(dev, nullptr);
  devtest::RunTokenScript(*dev, name0, QV_DEV_TYPE_HID, &serial0);
  EXPECT_NE(serial0, serial2);

  // The same counter behind both control faces, fed by the remote frames;
  // an armed failure answers the next remote command and is not counted.
  const long lDates = m_server.CommandCount(0, {0x80, 0x32, 0x00, 0x05});
  // The script must have sent this command at least once, otherwise the comparisons below would
  // only match zero with zero.
  ASSERT_GE(lDates, 1);
  EXPECT_EQ(Control("count 0 80 32 00 05"), "ok " + std::to_string(lDates));
  // Armed for the second command from now: the first date request passes and leaves 1 pending, the
  // next one gets 6A82 and leaves 0. Only the first of them raises the count, hence lDates + 1
  // below.
  EXPECT_EQ(Control("fail 0 2 6A82"), "ok");
  const uint8_t getDate[] = {0x80, 0x32, 0x00, 0x05, 0x00};
  uint8_t reply[64];
  // The length is passed by pointer and may come back changed, so it is set to the size of the
  // buffer again before every call.
  uint32_t ulLen = sizeof reply;
  EXPECT_EQ(dev->SendAPDU(getDate, sizeof getDate, reply, &ulLen, 1), QVR_OK);
  EXPECT_EQ(Control("fail 0"), "ok 1");
  ulLen = sizeof reply;
  EXPECT_EQ(dev->SendAPDU(getDate, sizeof getDate, reply, &ulLen, 1), QvCardStatus(0x6A82));
  EXPECT_EQ(Control("fail 0"), "ok 0");
  EXPECT_EQ(m_server.CommandCount(0, {0x80, 0x32, 0x00, 0x05}), lDates + 1);
  EXPECT_EQ(Control("bogus").rfind("err usage:", 0), 0u);

  // Unplugged remotely: the open device finds the token gone, the listing
  // no longer has it, and the other token still answers.
  EXPECT_EQ(Control("unplug 0"), "ok");
  ulLen = sizeof reply;
  EXPECT_EQ(dev->SendAPDU(getDate, sizeof getDate, reply, &ulLen, 1), QVR_DEVICE_REMOVED);
  EXPECT_EQ(ListHid(), (std::vector<std::string>{name2}));
  devtest::DevicePtr again = Open(name2);
  ASSERT_NE(again, nullptr);
  ulLen = sizeof reply;
  EXPECT_EQ(again->SendAPDU(getDate, sizeof getDate, reply, &ulLen, 1), QVR_OK);
}

TEST_F(VTokenRemote, BrokenConnectionsAreClosedAndHoldUpNobody) {
  QV_REQUIRE_VTOKEN_SERVER();
  Start(1);
  // Connections that stall: silent, half a role line, half a frame.
  std::vector<std::unique_ptr<vtoken::CRemoteSocket>> stalled;
  stalled.push_back(Connect(""));
  stalled.push_back(Connect("tok"));
  // The length 00 00 00 10 announces 16 bytes, but only two follow. The zeros are appended one by
  // one because a literal would end at the first of them.
  stalled.push_back(Connect(std::string("token 0\n") + '\0' + '\0' + '\0' + '\x10' + "\x80\x32"));

  struct Case {
    const char* what;
    std::string bytes;
    const char* answer;  // the line before the close, "" for none
  };
  // The explicit 4 is needed because the literal begins with a zero byte and would otherwise give
  // an empty string.
  const std::string longFrame = std::string("\x00\x01\x00\x11", 4);  // 65553 bytes announced
  const std::vector<Case> cases = {
      {"unknown role", "hello\n", "err usage: control | token N"},
      {"no token number", "token x\n", "err usage: control | token N"},
      {"no such token", "token 7\n", "err no token 7"},
      {"overlong role line", std::string(100, 'x'), ""},
      {"empty frame", std::string("token 0\n") + std::string(4, '\0'), "ok"},
      {"frame beyond the bound", "token 0\n" + longFrame, "ok"},
      {"frame length of 4 GiB", "token 0\n\xFF\xFF\xFF\xFF", "ok"},
      {"overlong control line", "control\n" + std::string(5000, 'a'), "err line too long"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<vtoken::CRemoteSocket> socket = Connect(c.bytes);
    std::string line;
    if (*c.answer != '\0') {
      ASSERT_TRUE(socket->RecvLine(line, 100, kShortMs)) << c.what;
      EXPECT_EQ(line, c.answer) << c.what;
    }
    uint8_t byte = 0;
    // Receiving fails both on a close and on a timeout; TimedOut tells them apart. For a case
    // without an answer this also proves that no byte was sent before the close.
    EXPECT_FALSE(socket->RecvAll(&byte, 1, kShortMs)) << c.what;
    EXPECT_FALSE(socket->TimedOut()) << c.what << ": not closed";
  }

  // Meanwhile the token serves a device of its own.
  UseTokens({0});
  const std::string name = vtoken::CDevRemote::MakeName(m_port, 0);
  // One of the stalled connections has named token 0 too and is still waiting in the middle of its
  // frame.
  devtest::DevicePtr dev = Open(name);
  ASSERT_NE(dev, nullptr);
  devtest::RunTokenScript(*dev, name, QV_DEV_TYPE_HID);
  EXPECT_EQ(Control("list"), "ok 0");
}

TEST(VTokenRemoteNames, PortFileAndDeviceNamesAreReadStrictly) {
  const std::string dir = ::testing::TempDir();
  struct Case {
    const char* text;
    uint16_t port;
  };
  // Only decimal digits with exactly one newline behind them count, within the range of a port.
  // Text without the newline is refused, as it may be a file that is only partly written.
  const Case cases[] = {{"34125\n", 34125}, {"1\n", 1},      {"34125", 0},    {"\n", 0},     {"", 0},
                        {"70000\n", 0},     {"12a\n", 0},    {"-1\n", 0},     {"1\n2\n", 0}, {"123456789012345\n", 0}};
  const std::string path = dir + "/qvt-remote-port-" + std::to_string(getpid());
  for (const Case& c : cases) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before it is read back.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(vtoken::RemotePortFromFile(path.c_str()), c.port) << c.text;
  }
  std::remove(path.c_str());
  EXPECT_EQ(vtoken::RemotePortFromFile(path.c_str()), 0);

  struct NameCase {
    const char* name;
    bool bOk;
    uint16_t port;
    uint32_t n;
  };
  const NameCase names[] = {
      {"vtoken-remote-hid:34125:3", true, 34125, 3}, {"VTOKEN-REMOTE-HID:80:0", true, 80, 0},
      {"vtoken-remote-hid:0:3", false, 0, 0},        {"vtoken-remote-hid:70000:3", false, 0, 0},
      {"vtoken-remote-hid:80", false, 0, 0},         {"vtoken-remote-hid:80:", false, 0, 0},
      {"vtoken-remote-hid::3", false, 0, 0},         {"vtoken-remote-hid:80:3x", false, 0, 0},
      {"vtoken-remote:80:3", false, 0, 0},           {"/dev/hidraw0", false, 0, 0},
  };
  for (const NameCase& c : names) {
    uint16_t wPort = 0;
    uint32_t n = 0;
    EXPECT_EQ(vtoken::CDevRemote::ParseName(c.name, wPort, n), c.bOk) << c.name;
    if (c.bOk) {
      EXPECT_EQ(wPort, c.port) << c.name;
      EXPECT_EQ(n, c.n) << c.name;
      // Compares lengths only, because the prefix is accepted in capitals as well and the name
      // made from the numbers need not match it letter for letter.
      EXPECT_EQ(vtoken::CDevRemote::MakeName(wPort, n).size(), strlen(c.name)) << c.name;
    }
  }
  // The largest port and token number give the longest name; being strictly smaller leaves room
  // for the terminating zero.
  EXPECT_LT(vtoken::CDevRemote::MakeName(65535, 4294967295u).size(), QV_DEV_NAME_SIZE);
}

TEST_F(VTokenRemote, PortFileIsTheOwnersAndTheStoppedServerIsGone) {
  QV_REQUIRE_VTOKEN_SERVER();
  Start(1);
  struct stat st {};
  ASSERT_EQ(stat(m_server.RemotePortFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  UseTokens({0});
  const std::string name = vtoken::CDevRemote::MakeName(m_port, 0);
  devtest::DevicePtr dev = Open(name);
  ASSERT_NE(dev, nullptr);
  // The server stops while the device is still open, so the next command has to report the token
  // as removed.
  ASSERT_TRUE(m_server.Stop());
  EXPECT_NE(stat(m_server.RemotePortFile().c_str(), &st), 0);
  const uint8_t getDate[] = {0x80, 0x32, 0x00, 0x05, 0x00};
  uint8_t reply[64];
  uint32_t ulLen = sizeof reply;
  EXPECT_EQ(dev->SendAPDU(getDate, sizeof getDate, reply, &ulLen, 1), QVR_DEVICE_REMOVED);
  EXPECT_FALSE(vtoken::RemoteControl(m_port, "list", nullptr));
  EXPECT_TRUE(ListHid().empty());
}

}  // namespace
