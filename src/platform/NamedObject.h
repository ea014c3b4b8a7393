#pragma once
// What named kernel objects (mutexes, shared memories) and waits have in
// common: result codes, wait results, and how a name becomes an object name.
//
// Object names. Every process sees one namespace, so a leading "Global\" is
// dropped. The name prefix (environment variable QVK5730_NAME_PREFIX, else the
// setting NamedObjectPrefix, empty by default) is put in front. Characters an
// object name cannot hold are escaped as %XX ('/', '\\', '%', and a leading
// '.'), so two different names never meet in one object and nothing is cut.
//
// Access. An object is created for its owner only (0600), or, when the setting
// NamedObjectGroup names a group, for the owner and that group (0660). An
// object that already exists is used only when it belongs to us (or in group
// mode to that group) and gives nobody else access. Otherwise the object of
// the name "<name>-u<uid>" is used instead (Redirected() tells the caller, who
// logs it); when that one is taken by someone else too, the open fails.

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

enum class ObjResult : uint32_t {
  kOk = 0,
  kNotFound,      // open of an object nobody holds
  kAccessDenied,  // the name and the per-user name are both taken by others
  kWrongSize,     // an existing object of another size or layout
  kInvalidName,   // empty, or too long once escaped
  kInvalidParam,
  kNoResources,   // out of memory, file descriptors or shared-memory space
  kFailed,
};

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

// Wait results, with the values callers compare against.
inline constexpr uint32_t kWaitObject0 = 0x00000000;
inline constexpr uint32_t kWaitAbandoned = 0x00000080;
inline constexpr uint32_t kWaitTimeout = 0x00000102;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;

inline constexpr const char* kNamePrefixEnv = "QVK5730_NAME_PREFIX";
inline constexpr const char* kNamePrefixSetting = "NamedObjectPrefix";
inline constexpr const char* kObjectGroupSetting = "NamedObjectGroup";

// The object name that a name maps to before any per-user redirection:
// prefix, "Global\" dropped, escaped.
std::string NamedObjectName(std::string_view name);

inline constexpr std::string_view kGlobalPrefix = "Global\\";

// What both systems build object names from: the prefix followed by the
// name without its "Global\", each character for which pfnEscape(c, i)
// holds (i counts from the start of the prefix) written as %XX. False, with
// nothing built, for a name that is empty once "Global\" is dropped.
bool EscapedObjectName(std::string_view name, bool (*pfnEscape)(unsigned char c, size_t i), std::string& out);

// Removes the object of this object name (as ObjectName() of an open object
// reports it). Tests and tools use it; the library never removes objects,
// because other processes may be opening them.
bool RemoveNamedObject(std::string_view objectName);

}  // namespace plat
