#pragma once
// Device types, the match lists that decide which operating-system devices
// are tokens, the process-wide map from device name to type, and the factory
// behind IDevice::EnumDevice and IDevice::CreateIDevice (Device.h).
//
// Enumeration refills the map under g_csDevice (ProcessLocks.h); the factory
// opens only names that the map holds, so a device path from anywhere else
// (shared memory other processes can write, a caller) is never opened unless
// an enumeration found it. The factory leaves g_csDevice before it makes and
// opens a device, so the device command mutex is never taken inside it.

#include <cstdint>
#include <string>
#include <vector>

#include "device/Device.h"

// Device type bits.
inline constexpr uint32_t QV_DEV_TYPE_UDK_DISK = 1;   // USB mass-storage token seen as a disk
inline constexpr uint32_t QV_DEV_TYPE_UDK_CDROM = 2;  // the same seen as a CD-ROM
inline constexpr uint32_t QV_DEV_TYPE_HID = 4;        // HID token
inline constexpr uint32_t QV_DEV_TYPE_CCID = 8;       // PC/SC smart-card reader
inline constexpr uint32_t QV_DEV_TYPE_SD = 16;        // removable drive holding the placeholder file
inline constexpr uint32_t QV_DEV_TYPE_ALL = 31;

// One enumeration record: the name, its type bit and its position in the
// whole output (counted from 0 across all types).
struct DevEnumInfo {
  char szName[QV_DEV_NAME_SIZE];
  uint32_t dwDevType;
  uint32_t dwIndex;
};

// Whether an operating-system device of that type is a token: the path (at
// most 259 characters of it), with '\' read as '#' and upper-cased, contains
// an entry of the type's match list. Every candidate of QV_DEV_TYPE_SD
// passes; any other type, and a null path, does not. Thread-safe.
bool IsSupportedDevice(const char* szPath, uint32_t dwType, uint32_t dwReserved = 0);

// Splits a "|"-separated list: each '|' ends an entry (so empty entries
// between bars are kept); a non-empty tail is the last entry.
void SplitString(std::vector<std::string>& entries, const char* szList);

// Makes the transport of the type, opens it (CDevice::OpenDevice) and
// chooses its command builder (CDevice::InitCommandBuilder); the object is
// handed out only when both succeed. QVR_DEVICE_TYPE_INVALID for anything
// but one type bit of a transport that is built, QVR_NO_MEMORY when the
// object cannot be made, else the open's result.
QVRESULT CreateDeviceByType(const char* szDevName, uint32_t dwType, uint32_t ulSlotID, uint32_t ulFlags,
                            IDevice** ppDevice, uint32_t ulOpenMode);

// What the factory uses per type: a discovery function, which lists at most
// QV_MAX_DEV_SUM names into names[0..7] and their number into *pulCount
// (callers pass ulExtended 0), and a maker of a closed transport object.
// A type without discovery lists nothing; one without a maker is refused
// by the factory.
using PFN_DEV_DISCOVER = QVRESULT (*)(char (*pNames)[QV_DEV_NAME_SIZE], uint32_t* pulCount,
                                      uint32_t ulExtended);
using PFN_DEV_MAKE = CDevice* (*)();
struct SDevTypeOps {
  PFN_DEV_DISCOVER pfnDiscover = nullptr;
  PFN_DEV_MAKE pfnMake = nullptr;
};

// The operations of a type bit, and a way to replace them (for tests, which
// put fakes in): returns the ones replaced. Nothing changes for a value that
// is not one of the five type bits.
SDevTypeOps GetDevTypeOps(uint32_t dwType);
SDevTypeOps SetDevTypeOps(uint32_t dwType, const SDevTypeOps& ops);

// The type bit the device map holds for a name, 0 when it holds none.
uint32_t LookupDevNameType(const char* szDevName);
// Empties the device map and stops sharing the PC/SC context (at detach);
// the next open enumerates again.
void ForgetDevNames();
