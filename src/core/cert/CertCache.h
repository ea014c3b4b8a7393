#pragma once
// The certificate cache of a token: the certificates this user registered
// in the system store for a token, so that they can all be removed again
// when the token is initialised. One file per token serial number,
// "QVNT09F13C65-<serial number>.certc", of 2048-byte records, each holding
// one DER certificate at its start, zero-padded. A file whose size is not a
// whole number of records, or more than 100 records, is deleted when met.
//
// The files live in a folder of the user's own cache directory,
// ${XDG_CACHE_HOME:-~/.cache}/QVCertCache (on Windows in the temporary
// folder), made for the user alone; a folder that is a link, or belongs to
// another user, or that others may enter, is refused. Files are made for
// the user alone and never opened through a link. The serial number
// must be 1 to 32 upper-case hex digits before it becomes part of a name.
// Processes of the user share the files: every append and read holds a
// lock on the whole file (threads of one process exclude each other too).

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/QvErrors.h"

class CCertCache {
 public:
  static constexpr uint32_t kRecordSize = 2048;
  static constexpr uint32_t kMaxRecords = 100;
  static constexpr const char* kFolderName = "QVCertCache";

  // The cache file of a serial number, the folder made and checked.
  // QVR_INVALID_PARAM for a serial number that is not hex; QVR_FAILED when
  // there is no home or the folder cannot be had.
  static QVRESULT FilePath(const char* szSN, std::string* pPath);
  // Appends a certificate of 1 to 2048 bytes as one record (a file of 100
  // records takes one more; the next access finds it too large). A file of
  // a wrong size is deleted instead (QVR_FAILED).
  static QVRESULT Append(const char* szSN, const uint8_t* pbCert, uint32_t ulLen);
  // The certificates of the file, which is deleted afterwards. No file: none
  // and 0. A record whose certificate length runs past the record, or
  // whose form is not a DER SEQUENCE with a long-form length, is skipped.
  // A file of a wrong size is deleted without anything read (QVR_FAILED).
  static QVRESULT TakeAll(const char* szSN, std::vector<std::vector<uint8_t>>* pCerts);
};
