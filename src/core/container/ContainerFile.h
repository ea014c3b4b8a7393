#pragma once
// The container file of a token's application (0xEF02): ten records of 265
// bytes that the SKF side and the token core both read and write, and the
// operations every container and token uses to list, find, make and
// delete them.
//
// Record i (offsets in the record): 0 the name, 64 bytes, NUL-padded, no
// NUL when 64 characters long; 64 the state (0 free, 1 in use, 2 in use
// with a certificate written); 65 the type (0 no key pair yet, 1 RSA, 2
// SM2); per key pair k (0 exchange, 1 signature) 66 + k the card algorithm
// code, 68 + k the key spec, 70 + k the key flags (0x11 both keys there),
// 72 + k the certificate flag; 74 the root-certificate flag; 75 + 95k the
// key block (the certificate's subject common name in 64 bytes, its subject
// key identifier as a length byte and the bytes in 24, seven usage flags of
// which the last four allow encrypt, decrypt, sign and verify).
//
// Files of container i: private keys 0x2F11 + 2i + k, public keys 0x2F31 +
// 2i + k, certificates 0x2F51 + 2i + k, the root certificate 0x2F71 + i.
// Certificate files are read and written through the large-file memory
// (device/LargeFileInAppShareMemory.h); where the device changes them by
// itself (CreateContainerKeyFiles deletes them), the cached copies are
// forgotten.
//
// Names compare over their first 64 characters. Records are read and
// written through the token (IToken::ReadContainerInfoFile), whose small
// file memory every process shares.

#include <cstdint>
#include <string>

#include "runtime/QvErrors.h"

class IToken;

inline constexpr uint32_t QV_CI_NAME_LEN = 64;
inline constexpr uint32_t QV_CI_STATE = 64;
inline constexpr uint32_t QV_CI_TYPE = 65;
inline constexpr uint32_t QV_CI_ALG = 66;        // + k
inline constexpr uint32_t QV_CI_KEY_SPEC = 68;   // + k
inline constexpr uint32_t QV_CI_KEY_FLAGS = 70;  // + k
inline constexpr uint32_t QV_CI_CERT_FLAG = 72;  // + k
inline constexpr uint32_t QV_CI_ROOT_FLAG = 74;
inline constexpr uint32_t QV_CI_KEY_BLOCK = 75;  // + 95k
inline constexpr uint32_t QV_CI_KEY_BLOCK_LEN = 95;
inline constexpr uint32_t QV_CI_BLOCK_CN = 0;
inline constexpr uint32_t QV_CI_BLOCK_CN_LEN = 64;
inline constexpr uint32_t QV_CI_BLOCK_SKI = 64;
inline constexpr uint32_t QV_CI_BLOCK_SKI_LEN = 24;
inline constexpr uint32_t QV_CI_BLOCK_USAGE = 91;  // four bytes: encrypt, decrypt, sign, verify
inline constexpr uint8_t QV_CI_STATE_FREE = 0;
inline constexpr uint8_t QV_CI_STATE_USED = 1;
inline constexpr uint8_t QV_CI_STATE_CERT = 2;
inline constexpr uint8_t QV_CI_KEYS_PRESENT = 0x11;
inline constexpr uint16_t QV_CERT_FILE_BASE = 0x2F51;
// The registered message that tells other programs that a token's
// certificates or containers changed (platform/ChangeNotifier.h).
inline constexpr const char* kChangeMessage = "QVNT09F13C65_QVMSGTOOL_NOTIFY";
inline constexpr uint16_t QV_ROOT_CERT_FILE_BASE = 0x2F71;

// What the large-file memory knows a token's application files by.
struct SAppFileKey {
  char szSN[36] = {};
  uint32_t ulSNLen = 0;
  uint16_t wAppFID = 0;
};
QVRESULT GetAppFileKey(IToken* pToken, SAppFileKey* pKey);

// The record's name, at most 64 characters.
std::string ContainerRecordName(const uint8_t* pbRecord);
// Whether the record's name is szName's first 64 characters.
bool ContainerNameMatches(const uint8_t* pbRecord, const char* szName);

// The names of the used records whose type passes the filter (0, type 0,
// or every bit of the type in the filter) into 64-byte slots of pszNames
// when given; *pulCount holds the slots in (QVR_BUFFER_TOO_SMALL, count
// unchanged, when more are listed) and the number listed out.
QVRESULT EnumContainer(IToken* pToken, char* pszNames, uint32_t* pulCount, uint32_t dwTypeFilter);
// The index of the used record of the name; QVR_CONTAINER_NOT_EXISTS.
QVRESULT FindIContainer(IToken* pToken, const char* szName, uint32_t* pulIndex);
// The first free record; QVR_CONTAINER_FULL.
QVRESULT GetUnusedIContainer(IToken* pToken, uint32_t* pulIndex);
// A container of the name (1 to 64 characters) in the first free record:
// its key files made, the record written with state 1 and type 0.
QVRESULT CreateContainer(IToken* pToken, const char* szName, uint32_t* pulIndex);
// The container's certificate and key files deleted (missing ones count as
// deleted) and its record freed; other programs are told when it held a
// certificate, whatever the outcome.
QVRESULT DeleteContainer(IToken* pToken, const char* szName);
// Every container of state 1; containers with certificates stay.
QVRESULT DeleteAllContainers(IToken* pToken);
// Forgets the cached copies of container i's two certificate files after
// the device deleted them by itself.
void ForgetContainerCertFiles(IToken* pToken, uint32_t ulIndex);
