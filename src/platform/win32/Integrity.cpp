// The mandatory labels of files and device paths.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstring>

#include "platform/System.h"
#include "platform/win32/WinText.h"

namespace plat {
namespace {
// Paths longer than this are refused, as the classic path limit has it.
constexpr size_t kMaxLabelledPath = 260;
}  // namespace

// Returns the first sub-authority of the label's SID, which is the level itself: 0x1000 for low,
// 0x2000 for medium. A refused path, a failed query and a file without an explicit label all give
// 0.
uint32_t GetFileIntegrityLevel(const char* szPath) {
  if (szPath == nullptr || std::strlen(szPath) > kMaxLabelledPath) return 0;
  PACL pSacl = nullptr;
  PSECURITY_DESCRIPTOR pSd = nullptr;
  if (GetNamedSecurityInfoW(win32::ToWide(szPath).c_str(), SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, &pSacl, &pSd) != ERROR_SUCCESS) {
    return 0;
  }
  uint32_t dwLevel = 0;
  void* pAce = nullptr;
  if (pSacl != nullptr && pSacl->AceCount > 0 && GetAce(pSacl, 0, &pAce) &&
      static_cast<ACE_HEADER*>(pAce)->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
    PSID pSid = &static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(pAce)->SidStart;
    if (*GetSidSubAuthorityCount(pSid) > 0) dwLevel = *GetSidSubAuthority(pSid, 0);
  }
  // pSacl and the SID point into this one block, so it is freed only after the level is read.
  LocalFree(pSd);
  return dwLevel;
}

// Builds a descriptor with a low, no-write-up label from its SDDL text and applies the SACL found
// in it to the path.
bool SetFileLowIntegrity(const char* szPath) {
  if (szPath == nullptr || std::strlen(szPath) > kMaxLabelledPath) return false;
  PSECURITY_DESCRIPTOR pSd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"S:(ML;;NW;;;LW)", SDDL_REVISION_1, &pSd, nullptr)) {
    return true;
  }
  bool bDone = false;
  PACL pSacl = nullptr;
  BOOL bPresent = FALSE, bDefaulted = FALSE;
  if (GetSecurityDescriptorSacl(pSd, &bPresent, &pSacl, &bDefaulted)) {
    std::wstring path = win32::ToWide(szPath);
    // LABEL_SECURITY_INFORMATION limits the change to the label; owner and access list stay as
    // they are.
    bDone = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr,
                                  nullptr, pSacl) == ERROR_SUCCESS;
  }
  LocalFree(pSd);
  return bDone;
}

}  // namespace plat
