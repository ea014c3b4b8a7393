#pragma once
// Text and security helpers shared by the Windows side of the platform.
// Paths and names travel as UTF-8 in the library and as UTF-16 in the
// Windows calls.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace plat::win32 {

std::wstring ToWide(std::string_view text);
std::string ToUtf8(std::wstring_view text);

// The process token's user SID in its string form ("S-1-5-21-..."); empty
// when it cannot be read.
std::string CurrentUserSidString();

// Whether the owner of the object's security descriptor is the process's
// user (or, for objects made by an administrator's elevated process, the
// Administrators group on its behalf).
bool IsOwnedByCurrentUser(PSECURITY_DESCRIPTOR pSd);

// A security descriptor for the objects and files the library makes: full
// access for the creating user alone (and for the group of the setting
// NamedObjectGroup, when it names one, for named objects), and for named
// objects the low-integrity label, so that low-integrity processes of the
// same user may open them too. Null when it cannot be built; the caller
// then gets the system's default. Freed with LocalFree.
enum class EObjectKind { kNamedObject, kPrivateFile };
PSECURITY_DESCRIPTOR MakeOwnSecurityDescriptor(EObjectKind kind);

// Holds a descriptor from MakeOwnSecurityDescriptor for one call.
class COwnSecurity {
 public:
  explicit COwnSecurity(EObjectKind kind) : m_pSd(MakeOwnSecurityDescriptor(kind)) {
    m_sa.nLength = sizeof m_sa;
    m_sa.lpSecurityDescriptor = m_pSd;
    m_sa.bInheritHandle = FALSE;
  }
  ~COwnSecurity() {
    if (m_pSd != nullptr) LocalFree(m_pSd);
  }
  COwnSecurity(const COwnSecurity&) = delete;
  COwnSecurity& operator=(const COwnSecurity&) = delete;
  SECURITY_ATTRIBUTES* Attributes() { return m_pSd != nullptr ? &m_sa : nullptr; }

 private:
  PSECURITY_DESCRIPTOR m_pSd;
  SECURITY_ATTRIBUTES m_sa{};
};

}  // namespace plat::win32
