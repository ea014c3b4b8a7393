#pragma once
// The bytes an application's files hold, as the tests expect them on the
// token: file-directory entries, container records, certificate files, and
// name lists as the list functions give them.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "skf/objects/SKeyApplication.h"
#include "skf/objects/SKeyContainer.h"

namespace filefmt {

using Bytes = std::vector<uint8_t>;

inline Bytes LE32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// A file-directory entry as the card holds it.
inline Bytes DirEntry(const std::string& name, uint32_t ulSize, uint32_t ulRead, uint32_t ulWrite) {
  Bytes e(SKEY_FILE_NAME_FIELD, 0);
  memcpy(e.data(), name.data(), name.size());
  for (const Bytes& f : {LE32(ulSize), LE32(ulRead), LE32(ulWrite)}) e.insert(e.end(), f.begin(), f.end());
  return e;
}

// A record of a container with nothing in it but its name, state and
// certificate flags.
inline Bytes BareRecord(const std::string& name, uint8_t bState = SKEY_CONTAINER_USED, uint8_t bEncCert = 0,
                        uint8_t bSignCert = 0) {
  Bytes r(SKEY_CONTAINER_RECORD_SIZE, 0);
  memcpy(r.data(), name.data(), name.size());
  r[64] = bState;
  r[72] = bEncCert;
  r[73] = bSignCert;
  return r;
}

// A certificate file as the card holds it: length, certificate, 16 zeros.
inline Bytes CertFileImage(const Bytes& cert) {
  Bytes f(cert.size() + 18, 0);
  f[0] = static_cast<uint8_t>(cert.size() >> 8);
  f[1] = static_cast<uint8_t>(cert.size());
  std::copy(cert.begin(), cert.end(), f.begin() + 2);
  return f;
}

// A GM/T 0016 name list of the names.
inline std::string NameList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& n : names) {
    list.append(n);
    list.push_back('\0');
  }
  list.push_back('\0');
  return list;
}

}  // namespace filefmt
