#pragma once
// The Windows side of named objects: how a name becomes the names tried in
// the kernel's namespace, and the open-or-create walk over them.
//
// A name is tried in the global namespace first ("Global\" + prefix +
// escaped name); a process that may not create global objects (access
// denied) uses the session's namespace under the plain name. An existing
// object there is used only when it belongs to this user; otherwise, and
// when the plain name is refused too, the per-user name "<name>-u<SID>"
// is used (Redirected), and a refusal there fails the open.

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/NamedObject.h"

namespace plat::win32 {

// The longest object name the library makes.
inline constexpr size_t kMaxObjectName = 250;

// The escaped name with the prefix, without a namespace; false for a name
// that is empty or too long.
bool MakeBaseObjectName(std::string_view name, std::string& baseName);

// One try at one kernel name: the handle (or null, with GetLastError), and
// whether the object was there already.
using ObjectTry = std::function<HANDLE(const std::wstring& kernelName, SECURITY_ATTRIBUTES* pSa, bool& bExisted)>;

struct SOpenedObject {
  HANDLE h = nullptr;
  std::string objectName;  // the kernel name used
  bool bCreated = false;
  bool bRedirected = false;
};

// Walks the names of the rules above with the library's own security.
ObjResult OpenNamedObject(std::string_view name, const ObjectTry& tryName, SOpenedObject& out);

ObjResult FromWindowsError(DWORD dwError);

}  // namespace plat::win32
