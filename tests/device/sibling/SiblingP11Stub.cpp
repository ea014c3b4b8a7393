// A stand-in for the maker's PKCS#11 module, built as a shared library that
// the shared-preference tests load by absolute path: a login table of its own
// behind the export GetIPSP, built from the library's interface header as a
// real sibling must be. With QV_STUB_NO_EXPORT the library exports nothing.

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "device/Device.h"
#include "device/InProcessSharedPreference.h"

namespace {

class CStubPreference final : public IInProcessSharedPreference {
 public:
  QVRESULT GetState(const char* pSN, uint32_t ulSNLen, uint16_t wAppID, IDevice* pDevice,
                    uint32_t* pdwState) override {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_states.find({std::string(pSN, ulSNLen), wAppID});
    uint32_t dwState = it == m_states.end() ? 0 : it->second;
    if (dwState == QV_IPSP_STATE_USER && pDevice != nullptr && pDevice->IsUserPinVerified() == 0) dwState = 0;
    *pdwState = dwState;
    return QVR_OK;
  }
  QVRESULT SetState(const char* pSN, uint32_t ulSNLen, uint16_t wAppID, const uint32_t* pdwState) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_states[{std::string(pSN, ulSNLen), wAppID}] = *pdwState;
    return QVR_OK;
  }
  QVRESULT Remove(const char* pSN, uint32_t ulSNLen, uint16_t wAppID) override {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string sn(pSN, ulSNLen);
    std::erase_if(m_states, [&](const auto& kv) {
      return kv.first.first == sn && (wAppID == 0 || kv.first.second == wAppID);
    });
    return QVR_OK;
  }

 private:
  std::mutex m_lock;
  std::map<std::pair<std::string, uint16_t>, uint32_t> m_states;
};

}  // namespace

#ifndef QV_STUB_NO_EXPORT
extern "C" __attribute__((visibility("default"))) IInProcessSharedPreference* GetIPSP() {
  static CStubPreference s_preference;
  return &s_preference;
}
#else
extern "C" __attribute__((visibility("default"))) int SiblingWithoutGetIPSP() { return 1; }
#endif
