#pragma once
// The parts of the core a token hands work to: its containers and their
// card files, its PKCS#11 sessions, the rebuild of its object list and the
// operations on single objects, and the certificates registered for it.
//
// The process has one set, replaceable as a whole (SetTokenParts): the
// default rebuilds the object list from the card, runs the containers
// (core/container), the sessions (core/session) and the certificate cache
// (core/cert). Tests put fakes in.

#include <cstdint>

#include "runtime/QvErrors.h"

class IToken;
class CToken;
class IContainer;
class ISession;
class IObject;

class ITokenParts {
 public:
  // Containers of the token's application (the container file 0xEF02 and
  // the containers' key files).
  virtual QVRESULT EnumContainer(IToken& token, char* pszNames, uint32_t* pulCount, uint32_t dwType) = 0;
  virtual QVRESULT CreateContainer(IToken& token, const char* szName, uint32_t dwFlags,
                                   IContainer** ppContainer) = 0;
  virtual QVRESULT OpenContainer(IToken& token, const char* szName, uint32_t dwFlags,
                                 IContainer** ppContainer) = 0;
  virtual QVRESULT DeleteContainer(IToken& token, const char* szName) = 0;
  virtual QVRESULT DeleteAllContainers(IToken& token) = 0;
  // 0 when a container of that name is in use, QVR_CONTAINER_NOT_EXISTS.
  virtual QVRESULT FindContainer(IToken& token, const char* szName) = 0;

  // A new session on the token, owned by the caller.
  virtual QVRESULT CreateSession(IToken& token, ISession** ppSession) = 0;

  // Rebuilds the token's object list from its card files (the default:
  // CToken::_EnumTokenObject).
  virtual QVRESULT EnumTokenObject(CToken& token) = 0;

  // Forgets the certificates registered for the token of that serial
  // number. Null or empty: QVR_INVALID_PARAM.
  virtual QVRESULT UnRegisterAndClearCertCache(const char* szSN) = 0;

 protected:
  ~ITokenParts() = default;
};

// The process's parts; SetTokenParts returns the ones it replaces (null
// puts the default back).
ITokenParts& GetTokenParts();
ITokenParts* SetTokenParts(ITokenParts* pParts);
