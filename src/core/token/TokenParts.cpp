/*
 * Supplies the process-wide set of operations that tokens delegate to, and lets that set be
 * swapped at run time. The default object keeps no state and forwards each call to the container,
 * session, token or certificate code. GetTokenParts and SetTokenParts share one atomic pointer,
 * which starts at the default and is never null.
 */
#include "core/token/TokenParts.h"

#include <atomic>

#include "core/cert/Certificate.h"
#include "core/container/Container.h"
#include "core/container/ContainerFile.h"
#include "core/session/Session.h"
#include "core/token/Token.h"

namespace {

class CDefaultTokenParts final : public ITokenParts {
 public:
  QVRESULT EnumContainer(IToken& token, char* pszNames, uint32_t* pulCount, uint32_t dwType) override {
    // The leading :: is needed: inside the class the plain name finds this member, which hides the
    // free function.
    return ::EnumContainer(&token, pszNames, pulCount, dwType);
  }
  QVRESULT CreateContainer(IToken& token, const char* szName, uint32_t dwFlags, IContainer** ppContainer) override {
    return IContainer::CreateIContainer(&token, szName, dwFlags, ppContainer);
  }
  QVRESULT OpenContainer(IToken& token, const char* szName, uint32_t dwFlags, IContainer** ppContainer) override {
    return IContainer::OpenIContainer(&token, szName, dwFlags, ppContainer);
  }
  QVRESULT DeleteContainer(IToken& token, const char* szName) override { return ::DeleteContainer(&token, szName); }
  QVRESULT DeleteAllContainers(IToken& token) override { return ::DeleteAllContainers(&token); }
  QVRESULT FindContainer(IToken& token, const char* szName) override {
    // Required by the lookup but dropped, since callers here only want the result code.
    uint32_t ulIndex = 0;
    return FindIContainer(&token, szName, &ulIndex);
  }
  QVRESULT CreateSession(IToken& token, ISession** ppSession) override {
    return ISession::CreateISession(&token, ppSession);
  }
  QVRESULT EnumTokenObject(CToken& token) override { return token._EnumTokenObject(); }
  QVRESULT UnRegisterAndClearCertCache(const char* szSN) override {
    return ICertificate::UnRegisterAndClearCertCache(szSN);
  }
};

CDefaultTokenParts g_defaultParts;
std::atomic<ITokenParts*> g_pTokenParts{&g_defaultParts};

}  // namespace

ITokenParts& GetTokenParts() { return *g_pTokenParts.load(std::memory_order_acquire); }

ITokenParts* SetTokenParts(ITokenParts* pParts) {
  // References handed out earlier still point to the replaced set, so it must outlive their use.
  return g_pTokenParts.exchange(pParts != nullptr ? pParts : &g_defaultParts, std::memory_order_acq_rel);
}
