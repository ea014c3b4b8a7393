#include "platform/win32/ObjectNames.h"

#include <aclapi.h>

#include <cstdlib>

#include "platform/Settings.h"
#include "platform/win32/WinText.h"

namespace plat::win32 {
namespace {

// Whether an object that existed already may be shared: ours, or in group
// mode made by a member of the group (whose list gives the group access).
bool MayShare(HANDLE h) {
  if (!GetSettingString(kObjectGroupSetting, "").empty()) return true;
  PSECURITY_DESCRIPTOR pSd = nullptr;
  if (GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &pSd) !=
      ERROR_SUCCESS) {
    return false;
  }
  const bool bOurs = IsOwnedByCurrentUser(pSd);
  LocalFree(pSd);
  return bOurs;
}

enum class ETry { kOpened, kDenied, kTaken, kFailed };

ETry TryName(const std::string& kernelName, const ObjectTry& tryName, SOpenedObject& out, DWORD& dwError) {
  COwnSecurity security(EObjectKind::kNamedObject);
  bool bExisted = false;
  HANDLE h = tryName(ToWide(kernelName), security.Attributes(), bExisted);
  if (h == nullptr) {
    dwError = GetLastError();
    return dwError == ERROR_ACCESS_DENIED ? ETry::kDenied : ETry::kFailed;
  }
  if (bExisted && !MayShare(h)) {
    CloseHandle(h);
    return ETry::kTaken;
  }
  out.h = h;
  out.objectName = kernelName;
  out.bCreated = !bExisted;
  return ETry::kOpened;
}

}  // namespace

bool MakeBaseObjectName(std::string_view name, std::string& baseName) {
  // A backslash would name another namespace.
  if (!EscapedObjectName(name, [](unsigned char c, size_t) { return c == '\\' || c == '%' || c < 0x20; }, baseName)) {
    return false;
  }
  return baseName.size() + kGlobalPrefix.size() + 80 <= kMaxObjectName;
}

ObjResult FromWindowsError(DWORD dwError) {
  switch (dwError) {
    case ERROR_FILE_NOT_FOUND:
      return ObjResult::kNotFound;
    case ERROR_ACCESS_DENIED:
      return ObjResult::kAccessDenied;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return ObjResult::kInvalidName;
    case ERROR_INVALID_HANDLE:  // a name taken by an object of another kind
      return ObjResult::kWrongSize;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return ObjResult::kNoResources;
    default:
      return ObjResult::kFailed;
  }
}

ObjResult OpenNamedObject(std::string_view name, const ObjectTry& tryName, SOpenedObject& out) {
  out = SOpenedObject{};
  std::string base;
  if (!MakeBaseObjectName(name, base)) return ObjResult::kInvalidName;
  // Global name, session name, then the per-user names in the same order.
  const std::string sid = CurrentUserSidString();
  const std::string perUser = base + "-u" + sid;
  const std::string candidates[] = {std::string(kGlobalPrefix) + base, base,
                                    std::string(kGlobalPrefix) + perUser, perUser};
  const size_t nCandidates = sid.empty() ? 2 : 4;
  bool bTaken = false;
  for (size_t i = 0; i < nCandidates; ++i) {
    DWORD dwError = ERROR_SUCCESS;
    const ETry outcome = TryName(candidates[i], tryName, out, dwError);
    if (outcome == ETry::kOpened) {
      out.bRedirected = i >= 2;
      return ObjResult::kOk;
    }
    if (outcome == ETry::kTaken || (outcome == ETry::kDenied && i % 2 == 1)) {
      // The name belongs to someone else: our own per-user object instead.
      bTaken = true;
      if (i < 2) i = 1;
      continue;
    }
    if (outcome == ETry::kDenied) continue;  // no right to make global objects
    // An object looked for (not made) may live in the other namespace.
    if (dwError == ERROR_FILE_NOT_FOUND) continue;
    return FromWindowsError(dwError);
  }
  return bTaken ? ObjResult::kAccessDenied : ObjResult::kNotFound;
}

}  // namespace plat::win32

namespace plat {

std::string NamedObjectName(std::string_view name) {
  std::string base;
  if (!win32::MakeBaseObjectName(name, base)) return {};
  return base;
}

// Kernel objects go with their last handle; there is nothing to remove.
bool RemoveNamedObject(std::string_view) { return true; }

}  // namespace plat
