/*
 * Keeps the settings as text in one process-wide map, guarded by one mutex and filled on the first
 * lookup. GetSetting is the single way in: the string, integer and PIN getters work on the copy it
 * returns and put a default in place of a value that is absent or unusable. ReloadSettings empties
 * the map, so the next lookup reads the source again.
 */
#include "platform/Settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/NoDestroy.h"
#include "platform/SettingsSource.h"
#include "platform/System.h"

namespace plat {
namespace {

void ForkPrepare();
void ForkParent();
void ForkChild();

struct SettingsStore {
  SettingsStore() { RegisterForkHandlers(EForkOrder::kSettings, ForkPrepare, ForkParent, ForkChild); }
  std::mutex lock;
  bool loaded = false;
  std::map<std::string, std::string, std::less<>> values;
};

SettingsStore& Store() {
  // Lives until exit, used by late destructors. A fork waits for a reading
  // thread, so a child never finds the store locked by a thread it lacks.
  static CNoDestroy<SettingsStore> store;
  return *store;
}

void ForkPrepare() { Store().lock.lock(); }
void ForkParent() { Store().lock.unlock(); }
void ForkChild() { ReinitInChild(Store().lock); }

void LoadLocked(SettingsStore& store) {
  store.values.clear();
  // Set even when the source yields nothing, so an empty result is kept until ReloadSettings. The
  // caller holds the store's lock.
  store.loaded = true;
  ReadSettingValues(store.values);
}

}  // namespace

std::optional<std::string> GetSetting(std::string_view name) {
  SettingsStore& store = Store();
  std::lock_guard<std::mutex> guard(store.lock);
  if (!store.loaded) LoadLocked(store);
  auto it = store.values.find(name);
  if (it == store.values.end()) return std::nullopt;
  // A copy, so it stays valid once the lock is released and a reload clears the map.
  return it->second;
}

std::string GetSettingString(std::string_view name, std::string_view def) {
  auto v = GetSetting(name);
  return v ? *v : std::string(def);
}

int64_t GetSettingInt(std::string_view name, int64_t def) {
  auto v = GetSetting(name);
  if (!v || v->empty()) return def;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v->c_str(), &end, 0);
  // The whole text must be a number: "12a" leaves a rest and gives def.
  if (errno != 0 || end == v->c_str() || *end != '\0') return def;
  // Spans the signed and unsigned 32-bit ranges: "-1" gives -1, "0xFFFFFFFF" gives 4294967295,
  // "4294967296" gives def.
  if (n < INT32_MIN || n > UINT32_MAX) return def;
  return n;
}

namespace {

CSecureBuffer GetDefaultPin(const char* szSetting, std::string_view shipped, bool* pbRefused) {
  std::optional<std::string> setting = GetSetting(szSetting);
  const bool bUsable = setting && setting->size() >= 4 && setting->size() <= 16 &&
                       std::all_of(setting->begin(), setting->end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  // An unset value is not a refusal; a set but empty or three-character one is.
  if (pbRefused != nullptr) *pbRefused = setting.has_value() && !bUsable;
  const std::string_view pin = bUsable ? std::string_view(*setting) : shipped;
  CSecureBuffer out(pin.size() + 1);
  std::copy(pin.begin(), pin.end(), out.data());
  // Wiped only after the copy above, since pin may view this very string.
  if (setting) SecureWipe(setting->data(), setting->size());
  return out;
}

}  // namespace

CSecureBuffer GetDefaultUserPin(bool* pbRefused) {
  return GetDefaultPin(kDefaultUserPinSetting, kShippedDefaultUserPin, pbRefused);
}

CSecureBuffer GetDefaultAdminPin(bool* pbRefused) {
  return GetDefaultPin(kDefaultAdminPinSetting, kShippedDefaultAdminPin, pbRefused);
}

void ReloadSettings() {
  SettingsStore& store = Store();
  std::lock_guard<std::mutex> guard(store.lock);
  store.loaded = false;
  store.values.clear();
}

}  // namespace plat
