/*
 * Writes and removes a folder tree that describes each plugged token the way sysfs describes a
 * hidraw device. Init makes the base folders and must come before Add; Add writes one entry and
 * records its folder in m_deviceDirs. Remove and Cleanup work from that record and from
 * m_madeDirs, so base folders that were there before stay. If Add fails while filling an entry, it
 * calls Remove itself.
 */
#include "vtoken/server/SysfsTree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace vtoken {
namespace {

// A dynamic character-device major, as hidraw gets on a real system.
constexpr unsigned int HIDRAW_MAJOR = 240;
constexpr uint16_t BUS_USB_ID = 0x0003;

std::string Hex(unsigned int value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%0*X", width, value);
  return buf;
}

bool WriteFile(const std::string& path, const std::string& content, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // The check comes after close, since buffered bytes may be written, and fail, only then.
  if (!out) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace

bool CSysfsTree::Init(const std::string& sysDir, std::string& error) {
  m_sysDir = sysDir;
  // Parents come before children because mkdir makes one level at a time; Cleanup walks the
  // recorded folders backwards for the same reason. The empty string is sysDir itself.
  for (const char* sub : {"", "/class", "/class/hidraw", "/devices", "/devices/vtoken"}) {
    const std::string dir = sysDir + sub;
    if (mkdir(dir.c_str(), 0755) == 0) {
      m_madeDirs.push_back(dir);
    } else if (errno != EEXIST) {
      error = "cannot make " + dir + ": " + std::strerror(errno);
      return false;
    }
  }
  std::error_code ec;
  for (const char* sub : {"/class/hidraw", "/devices/vtoken"}) {
    if (!std::filesystem::is_empty(sysDir + sub, ec) || ec) {
      error = sysDir + sub + " is not empty (left by another server?)";
      return false;
    }
  }
  return true;
}

bool CSysfsTree::Add(unsigned int n, const CHidToken& token, std::string& error) {
  const SHidIdentity& id = token.Identity();
  const std::string node = "hidraw" + std::to_string(n);
  // Vendor 0x12AB and product 0x0001 on the first plug give "0003:12AB:0001.0001". The mask keeps
  // the last part at four digits.
  const std::string hidName = Hex(BUS_USB_ID, 4) + ":" + Hex(id.wVendorId, 4) + ":" +
                              Hex(id.wProductId, 4) + "." + Hex(++m_dwSequence & 0xFFFF, 4);
  const std::string deviceDir = m_sysDir + "/devices/vtoken/" + hidName;
  const std::string nodeDir = deviceDir + "/hidraw/" + node;
  std::error_code ec;
  if (!std::filesystem::create_directories(nodeDir, ec)) {
    error = "cannot make " + nodeDir + ": " + ec.message();
    return false;
  }
  // Recorded before the files are written, so that Remove(n) can clear a half-made entry.
  m_deviceDirs[n] = deviceDir;

  const std::string vid = Hex(id.wVendorId, 8);
  const std::string pid = Hex(id.wProductId, 8);
  const std::string hidUevent =
      "DRIVER=hid-generic\nHID_ID=" + Hex(BUS_USB_ID, 4) + ":" + vid + ":" + pid +
      "\nHID_NAME=" + id.name + "\nHID_PHYS=vtoken-" + std::to_string(m_dwSequence) +
      "/input0\nHID_UNIQ=\nMODALIAS=hid:b" + Hex(BUS_USB_ID, 4) + "g0001v" + vid + "p" + pid + "\n";
  const std::vector<uint8_t>& descriptor = token.ReportDescriptor();
  const std::string nodeUevent = "MAJOR=" + std::to_string(HIDRAW_MAJOR) +
                                 "\nMINOR=" + std::to_string(n) + "\nDEVNAME=" + node + "\n";
  const std::string classLink = m_sysDir + "/class/hidraw/" + node;
  if (!WriteFile(deviceDir + "/uevent", hidUevent, error) ||
      !WriteFile(deviceDir + "/report_descriptor",
                 std::string(descriptor.begin(), descriptor.end()), error) ||
      !WriteFile(nodeDir + "/uevent", nodeUevent, error) ||
      !WriteFile(nodeDir + "/dev", std::to_string(HIDRAW_MAJOR) + ":" + std::to_string(n) + "\n",
                 error)) {
    Remove(n);
    return false;
  }
  // A link target counts from the folder that holds the link: from hidrawN, "../.." goes up past
  // hidraw to the device folder.
  if (symlink("../..", (nodeDir + "/device").c_str()) != 0 ||
      symlink(("../../devices/vtoken/" + hidName + "/hidraw/" + node).c_str(), classLink.c_str()) !=
          0) {
    error = "cannot link " + classLink + ": " + std::strerror(errno);
    Remove(n);
    return false;
  }
  return true;
}

void CSysfsTree::Remove(unsigned int n) {
  auto it = m_deviceDirs.find(n);
  if (it == m_deviceDirs.end()) return;
  unlink((m_sysDir + "/class/hidraw/hidraw" + std::to_string(n)).c_str());
  std::error_code ec;
  // remove_all deletes symlinks without following them, so the device link that points back up is
  // simply removed.
  std::filesystem::remove_all(it->second, ec);
  m_deviceDirs.erase(it);
}

void CSysfsTree::Cleanup() {
  while (!m_deviceDirs.empty()) Remove(m_deviceDirs.begin()->first);
  // rmdir takes only empty folders, so one that still holds other files stays.
  for (auto it = m_madeDirs.rbegin(); it != m_madeDirs.rend(); ++it) rmdir(it->c_str());
  m_madeDirs.clear();
}

}  // namespace vtoken
