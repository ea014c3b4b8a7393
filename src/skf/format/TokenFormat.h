#pragma once
// Formatting a token: its file system erased and built again from a
// FormatInfo template (skf.h), with no application on it.
//
// The run, in order: reset; an authentication to the MF that lets the card
// erase (a token that was never formatted refuses it, which is only
// logged); erase; the label; reset; a second authentication and erase
// where an MF is left; the MF created again; its key file with six key
// records; the empty application table 0x000A; the format record 0x0001
// with the application DF size (free space / N - 32) in its image and at
// offset 148 of the caller's template.
//
// The MF key records, in the order they are written (80 D4 01 ID 15):
//   ID KeyType attributes   key
//   00 F9      F0 16 FF 12  seed key 64
//   01 F9      F0 32 AA 13  seed key 96, the MF authentication key
//   01 F7      F0 22 00 10  SHA-1 of the default admin PIN, first 16 bytes
//   01 F8      F0 22 00 10  SHA-1 of the default user PIN, first 16 bytes
//   00 3F      F0 32 FF R3  the caller's key at template offset 52 (the
//                           device-authentication key); R: retry count at 44
//   00 F6      F0 32 00 10  seed key 112
// Seed keys come from the KeyDerivationSeed setting (crypto/SeedKey.h), the
// PINs from DefaultAdminPIN and DefaultUserPIN (platform/Settings.h).
//
// Every check of the template and the settings runs before the first card
// command, so that a bad argument never erases a token: byte 3 and byte 4
// both 1, a label that is not 1 to 32 characters terminated within its
// field, N (offset 148) of 0, a key length (offset 48) other than 16, and a
// default PIN setting that holds no PIN are refused with QVR_INVALID_PARAM.
// A free space too small to give every application DF 32 bytes stops the run
// with QVR_NO_ROOM before the format record is written (the token is left
// unformatted). Whenever the token was erased, the records of its serial
// number are cleared from the shared caches of every process, also when a
// later step stopped the run.
//
// Nothing here logs the template (its MF key), a derived key or a PIN.

#include <cstdint>

#include "runtime/QvErrors.h"
#include "skf.h"

class IDevice;

// Formats the token; 0, or the internal result of the step that stopped the
// run. Takes no export lock: the caller holds them.
QVRESULT FormatKey(IDevice* pDevice, FormatInfo* pTemplate);

// The checks FormatKey makes before its first command, for callers that
// check their arguments before anything else: QVR_INVALID_PARAM for a null
// or refused template and for a default PIN setting that holds no PIN.
QVRESULT CheckFormatTemplate(const FormatInfo* pTemplate);

// The records of a serial number (text of ulSNLen bytes) dropped from the
// device, format, PIN and session-key caches and from both file-in-app
// memories, for every process. Caches that cannot be opened are skipped.
void ClearDevShareMem(const char* pSN, uint32_t ulSNLen);
