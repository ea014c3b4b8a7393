#include "core/token/TokenParts.h"

#include <atomic>

#include "core/token/Token.h"

namespace {

class CUnbuiltTokenParts final : public ITokenParts {
 public:
  QVRESULT EnumContainer(IToken&, char*, uint32_t*, uint32_t) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  QVRESULT CreateContainer(IToken&, const char*, uint32_t, IContainer**) override {
    return QVR_FUNCTION_NOT_SUPPORTED;
  }
  QVRESULT OpenContainer(IToken&, const char*, uint32_t, IContainer**) override {
    return QVR_FUNCTION_NOT_SUPPORTED;
  }
  QVRESULT DeleteContainer(IToken&, const char*) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  QVRESULT DeleteAllContainers(IToken&) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  QVRESULT FindContainer(IToken&, const char*) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  QVRESULT CreateSession(IToken&, ISession** ppSession) override {
    if (ppSession != nullptr) *ppSession = nullptr;
    return QVR_FUNCTION_NOT_SUPPORTED;
  }
  QVRESULT EnumTokenObject(CToken& token) override { return token._EnumTokenObject(); }
  QVRESULT UnRegisterAndClearCertCache(const char* szSN) override {
    return szSN == nullptr || szSN[0] == '\0' ? QVR_INVALID_PARAM : QVR_OK;
  }
};

CUnbuiltTokenParts g_unbuiltParts;
std::atomic<ITokenParts*> g_pTokenParts{&g_unbuiltParts};

}  // namespace

ITokenParts& GetTokenParts() { return *g_pTokenParts.load(std::memory_order_acquire); }

ITokenParts* SetTokenParts(ITokenParts* pParts) {
  return g_pTokenParts.exchange(pParts != nullptr ? pParts : &g_unbuiltParts, std::memory_order_acq_rel);
}
