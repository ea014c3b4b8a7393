#pragma once
// SCSI devices as the USB mass-storage transport uses them: the list of
// present SCSI generic devices that are disks or CD-ROM drives, and one
// opened device that takes pass-through commands (SG_IO on Linux).
//
// Device names. A device is named in the form of a Windows USB storage
// interface path, so that the device layer's match test reads it unchanged:
//
//   \\?\usbstor#disk&ven_Quorvant&prod_Quorvant_Key#sg3      (cdrom for a CD-ROM)
//
// vendor and model as sysfs gives them (trailing blanks cut, blanks inside
// as '_'), the SCSI generic node last. Open maps such a name back to the
// node <ScsiDeviceRoot>/sg3, and only while sysfs still gives that very name
// for sg3. The sysfs root is the setting BlockSysfsRoot (platform/Drive.h),
// the node folder the setting ScsiDeviceRoot (default /dev).
//
// Results are errno values, 0 for success.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plat {

inline constexpr const char* kScsiDeviceRootSetting = "ScsiDeviceRoot";
inline constexpr const char* kDefaultScsiDeviceRoot = "/dev";

// The SCSI peripheral device types that are taken.
inline constexpr uint32_t kScsiTypeDisk = 0;
inline constexpr uint32_t kScsiTypeCdrom = 5;
// SCSI status GOOD.
inline constexpr uint8_t kScsiStatusGood = 0;
inline constexpr uint32_t kScsiSenseSize = 96;

struct SScsiDevice {
  std::string name;  // the form above
  uint32_t dwScsiType = 0;
};

// The SCSI generic devices present that are disks or CD-ROM drives, ordered
// by node number (an empty list when there is no SCSI generic class); 0 or
// the error of a class folder that cannot be read.
int EnumScsiDevices(std::vector<SScsiDevice>& devices);

enum class EScsiDirection { ToDevice, FromDevice };

// One pass-through command and what came back.
struct SScsiRequest {
  const uint8_t* pbCdb = nullptr;
  uint8_t byCdbLen = 0;
  EScsiDirection direction = EScsiDirection::ToDevice;
  uint8_t* pbData = nullptr;
  uint32_t ulDataLen = 0;
  uint32_t ulTimeoutMs = 0;
  // Out:
  uint8_t byStatus = 0;       // the SCSI status byte
  uint16_t wHostStatus = 0;   // the adapter's
  uint16_t wDriverStatus = 0;
  uint8_t bySenseLen = 0;     // sense bytes written into abSense
  uint8_t abSense[kScsiSenseSize] = {};
};

// One opened SCSI device. Closed until Open succeeds and after Close.
class IScsiPort {
 public:
  virtual ~IScsiPort() = default;

  // Opens the device of a name of the form above for reading and writing:
  // ENOENT for a name not of that form, or whose node sysfs no longer gives
  // that name. An open device is closed first.
  virtual int Open(const char* szName) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // The SCSI type of the device opened (kScsiTypeDisk, kScsiTypeCdrom).
  virtual uint32_t GetScsiType() const = 0;
  // Sends the command: 0 when it went to the device (its outcome in the
  // request), else the errno of the pass-through call (EPERM: the kernel
  // lets vendor commands through only with CAP_SYS_RAWIO).
  virtual int PassThrough(SScsiRequest& request) = 0;
};

// A closed device of the operating system's SCSI generic driver; null when
// out of memory.
std::unique_ptr<IScsiPort> CreateScsiPort();

}  // namespace plat
