#pragma once
// HID devices as the HID transport uses them: the list of present HID device
// interfaces, and one opened device with its feature-value capabilities and
// feature reports. On Linux this is the hidraw driver, found through sysfs.
//
// Device interface paths. A device is named in the form of a Windows HID
// interface path, so that the device layer's match test reads it unchanged:
//
//   \\?\hid#vid_5e3a&pid_1011#hidraw3
//
// (lower-case hex ids from the device's HID_ID, the hidraw node last). Open
// maps such a name back to the node <device root>/hidraw3, after checking
// that the node still belongs to a device with those ids; a name of any other
// form is never opened. The sysfs root (setting HidSysfsRoot, default /sys)
// and the device root (HidDeviceRoot, default /dev) are settings, so that
// tests point the unchanged code at virtual tokens.
//
// Results are Windows error values (kError*), as the HID class driver gives
// them: the transport's retry and poll rules are written against them.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;      // no such node, or not one of ours
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;     // the device is closed
inline constexpr uint32_t kErrorInvalidData = 13;      // a report descriptor we cannot read
inline constexpr uint32_t kErrorGenFailure = 31;       // any other failure of a transfer
inline constexpr uint32_t kErrorLockViolation = 33;    // the exchange lock is held elsewhere
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorSemTimeout = 121;      // the device did not complete the transfer in time
inline constexpr uint32_t kErrorDeviceNotConnected = 1167;  // the device is gone

inline constexpr const char* kHidSysfsRootSetting = "HidSysfsRoot";
inline constexpr const char* kHidDeviceRootSetting = "HidDeviceRoot";
inline constexpr const char* kDefaultHidSysfsRoot = "/sys";
inline constexpr const char* kDefaultHidDeviceRoot = "/dev";

// The roots from the settings, without a trailing '/'.
std::string GetHidSysfsRoot();
std::string GetHidDeviceRoot();

// Largest report descriptor a device can have (the HID core's limit).
inline constexpr uint32_t kHidMaxDescriptorSize = 4096;
// Largest feature report, id byte included, that a transfer takes.
inline constexpr uint32_t kHidMaxReportLength = 4096;

// One feature value capability: the report it lives in and its field count
// (the report's size in bytes when fields are 8 bits wide).
struct SHidValueCaps {
  uint8_t byReportId = 0;
  uint32_t ulReportCount = 0;
  bool operator==(const SHidValueCaps&) const = default;
};

// The feature value capabilities a report descriptor announces, in
// descriptor order: one per Feature main item that is a variable with a
// report size above 1 bit, with the Report ID and Report Count in force
// there (global items, with Push and Pop). False for a descriptor that is
// cut short or malformed (a report id above 255, a Pop without Push).
bool ParseHidFeatureValueCaps(std::span<const uint8_t> descriptor, std::vector<SHidValueCaps>& caps);

// The interface paths of the HID devices present, ordered by hidraw number.
// A missing hidraw class (no HID devices) is an empty list; kErrorSuccess,
// or the error of a class folder that cannot be read.
uint32_t EnumHidDeviceInterfaces(std::vector<std::string>& paths);

// Whether the path is of the interface-path form above; with the parts it
// names.
struct SHidInterfacePath {
  uint16_t wVendorId = 0;
  uint16_t wProductId = 0;
  uint32_t ulNode = 0;  // the N of hidrawN
};
bool ParseHidInterfacePath(std::string_view path, SHidInterfacePath& parts);
std::string MakeHidInterfacePath(const SHidInterfacePath& parts);

// One opened HID device. Closed until Open succeeds and after Close; a closed
// device answers kErrorInvalidHandle. One thread uses an object at a time.
class IHidDevice {
 public:
  virtual ~IHidDevice() = default;

  // Opens the device of an interface path for reading and writing, shared
  // with other openers. kErrorFileNotFound for a path not of the form above
  // or a device that is not there (any more). An open device is closed first.
  virtual uint32_t Open(const char* szPath) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Whether the device last opened is still there: its node still belongs to
  // a device with the ids of its path. False before any open.
  virtual bool IsPresent() const = 0;

  // The feature value capabilities from the device's report descriptor.
  virtual uint32_t GetFeatureValueCaps(std::vector<SHidValueCaps>& caps) = 0;
  // Sends a feature report; report[0] is its id. The buffer must be
  // writable: the driver takes it as an in/out area and may copy it back.
  virtual uint32_t SetFeature(std::span<uint8_t> report) = 0;
  // Reads a feature report; report[0] is the id asked for. *pulRead is the
  // number of bytes the device gave, id included (at most report.size()).
  virtual uint32_t GetFeature(std::span<uint8_t> report, uint32_t* pulRead) = 0;

  // The exchange lock: exclusive between every opener of the device on the
  // machine, whichever process or user. One try that never waits:
  // kErrorSuccess when taken, kErrorLockViolation when someone else holds
  // it, another error when it cannot be taken at all.
  virtual uint32_t TryLock() = 0;
  virtual void Unlock() = 0;
};

// A closed device of the operating system's HID driver; null when out of
// memory.
std::unique_ptr<IHidDevice> CreateHidDevice();

}  // namespace plat
