/*
 * Converts text between UTF-8 and UTF-16 and builds and checks the security data of the library's
 * objects. The user's SID is read from the process token, turned into text and put into an SDDL
 * string, which Windows parses into a descriptor. The ownership check compares the same SID in
 * binary form. Failures give empty or null results, or false.
 */
#include "platform/win32/WinText.h"

#include <sddl.h>

#include <vector>

#include "platform/NamedObject.h"
#include "platform/Settings.h"

namespace plat::win32 {
namespace {

// The token's user SID, copied; empty when it cannot be read.
std::vector<uint8_t> CurrentUserSid() {
  HANDLE hToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) return {};
  DWORD dwSize = 0;
  GetTokenInformation(hToken, TokenUser, nullptr, 0, &dwSize);
  std::vector<uint8_t> info;
  if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && dwSize > 0 && dwSize <= 4096) {
    info.resize(dwSize);
    if (!GetTokenInformation(hToken, TokenUser, info.data(), dwSize, &dwSize)) info.clear();
  }
  CloseHandle(hToken);
  if (info.empty()) return {};
  // The SID pointer leads into info, so the SID is copied out before that buffer goes.
  PSID pSid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  if (!IsValidSid(pSid)) return {};
  const DWORD dwLen = GetLengthSid(pSid);
  std::vector<uint8_t> sid(dwLen);
  if (!CopySid(dwLen, sid.data(), pSid)) return {};
  return sid;
}

std::string SidToString(PSID pSid) {
  LPWSTR szSid = nullptr;
  if (!ConvertSidToStringSidW(pSid, &szSid)) return {};
  std::string out = ToUtf8(szSid);
  LocalFree(szSid);
  return out;
}

// The SID of the group the setting names, in its string form; empty when
// none is set or it names no account.
std::string GroupSidString() {
  const std::string group = GetSettingString(kObjectGroupSetting, "");
  if (group.empty() || group.size() > 256) return {};
  // A SID in text form is parsed and written out again, so only text that Windows accepts as a SID
  // reaches the SDDL string. Other text is looked up as an account name.
  if (group.rfind("S-1-", 0) == 0) {
    PSID pSid = nullptr;
    if (!ConvertStringSidToSidW(ToWide(group).c_str(), &pSid)) return {};
    std::string out = SidToString(pSid);
    LocalFree(pSid);
    return out;
  }
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD dwSid = sizeof sid;
  WCHAR domain[256];
  DWORD dwDomain = 256;
  SID_NAME_USE use{};
  if (!LookupAccountNameW(nullptr, ToWide(group).c_str(), sid, &dwSid, domain, &dwDomain, &use)) return {};
  return SidToString(sid);
}

}  // namespace

std::wstring ToWide(std::string_view text) {
  if (text.empty()) return {};
  // The first call counts, the second fills. The explicit length keeps a terminator out of the
  // count, and with no flags set malformed bytes are replaced instead of failing the call.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string ToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string CurrentUserSidString() {
  std::vector<uint8_t> sid = CurrentUserSid();
  return sid.empty() ? std::string() : SidToString(sid.data());
}

bool IsOwnedByCurrentUser(PSECURITY_DESCRIPTOR pSd) {
  PSID pOwner = nullptr;
  BOOL bDefaulted = FALSE;
  if (pSd == nullptr || !GetSecurityDescriptorOwner(pSd, &pOwner, &bDefaulted) || pOwner == nullptr) return false;
  std::vector<uint8_t> user = CurrentUserSid();
  if (!user.empty() && EqualSid(pOwner, user.data())) return true;
  // An elevated administrator's objects belong to the Administrators group.
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD dwAdmins = sizeof admins;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &dwAdmins) || !EqualSid(pOwner, admins)) {
    return false;
  }
  BOOL bMember = FALSE;
  // Ownership by the group counts only if it is enabled in the caller's token; an administrator
  // running without elevation has it for denial only and gets false.
  return CheckTokenMembership(nullptr, admins, &bMember) && bMember;
}

// For user U and group G a named object gets "O:UD:P(A;;GA;;;U)(A;;GA;;;G)S:(ML;;NW;;;LW)"; a
// private file stops after the user's entry. Without a user SID there is no descriptor at all,
// while a missing group only drops its entry.
PSECURITY_DESCRIPTOR MakeOwnSecurityDescriptor(EObjectKind kind) {
  const std::string user = CurrentUserSidString();
  if (user.empty()) return nullptr;
  // A protected list: nothing is inherited from the folder or namespace.
  std::string sddl = "O:" + user + "D:P(A;;GA;;;" + user + ")";
  if (kind == EObjectKind::kNamedObject) {
    const std::string group = GroupSidString();
    if (!group.empty()) sddl += "(A;;GA;;;" + group + ")";
    // The label must be low because Windows otherwise treats the object as medium and refuses
    // writes from low-integrity processes, whatever the access list grants.
    sddl += "S:(ML;;NW;;;LW)";
  }
  PSECURITY_DESCRIPTOR pSd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(ToWide(sddl).c_str(), SDDL_REVISION_1, &pSd, nullptr)) {
    return nullptr;
  }
  return pSd;
}

}  // namespace plat::win32
