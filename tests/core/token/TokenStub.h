/*
 * Serves as a base for test tokens: a test derives from the class and overrides what it needs,
 * while the remaining IToken operations keep harmless fixed answers. Calls that fail leave their
 * output arguments untouched, so a caller has to look at the result first. The one piece of state
 * is an object list that starts empty and is handed out by reference.
 */
#pragma once
// A token that answers every operation with QVR_FUNCTION_NOT_SUPPORTED (or
// nothing), for test tokens that give only the few operations their test
// looks at.

#include <vector>

#include "core/token/Token.h"

namespace qvtest {

class CTokenStub : public IToken {
 public:
  QVRESULT InitToken(const char*, uint32_t, const void*, const char*) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  // Code under test that goes on to use the device needs an override, since a null pointer comes
  // back here.
  IDevice* GetDevice() override { return nullptr; }
  QVRESULT EnumContainer(char*, uint32_t*, uint32_t) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  QVRESULT CreateContainer(const char*, uint32_t, IContainer**) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  QVRESULT OpenContainer(const char*, uint32_t, IContainer**) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  QVRESULT CloseContainer(IContainer*) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  QVRESULT DeleteContainer(const char*) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  QVRESULT DeleteAllContainers() override { return QVR_FUNCTION_NOT_SUPPORTED; }
  QVRESULT FindContainer(const char*) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  uint32_t OpenSession(uint32_t, void*, void*, ISession**) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  QVRESULT CloseSession(ISession*) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  QVRESULT CloseAllSessions() override { return QVR_FUNCTION_NOT_SUPPORTED; }
  QVRESULT HasSessions(uint8_t*) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  uint32_t Login(ISession*, uint32_t, const char*, uint32_t) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  uint32_t Logout(ISession*) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  QVRESULT GetTokenInfo(QV_TOKEN_INFO*) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  uint32_t DestroyObject(IObject*) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  // The object is not put into m_objects, and the stub takes no ownership, so the caller still has
  // to free it.
  void AddObject(IObject*) override {}
  // The argument is ignored and nothing is rebuilt. A test can fill the list through the returned
  // reference.
  std::vector<IObject*>& GetTokenObjectList(uint32_t) override { return m_objects; }
  QVRESULT RemoveObjectsOfFile(uint16_t) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  void DestroyAllObjects() override {}
  void NotifyObjectChanged() override {}
  uint32_t IsTokenInitialized() override { return 0; }
  // Reports success, unlike the other operations with a status result, so code that switches to
  // the application first can get past that step.
  QVRESULT SwitchToCurrentApp(uint32_t, uint16_t, uint32_t) override { return QVR_OK; }
  QVRESULT GetCurAppFID(uint16_t*) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  uint8_t GetFormatFlags() override { return 0; }
  QVRESULT _SetPIN(const char*, const char*, uint32_t) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  QVRESULT ReadContainerInfoFile(uint8_t*, uint32_t, uint32_t) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  QVRESULT WriteContainerInfoFile(const uint8_t*, uint32_t, uint32_t) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  uint32_t IsLoggedIn(uint32_t) override { return 0; }
  QVRESULT SetLoginState(uint32_t) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  QVRESULT ClearLoginState(uint32_t) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  QVRESULT ReadAppFile(const char*, uint32_t, uint32_t, uint8_t*, uint32_t*) override {
    return QVR_FUNCTION_NOT_SUPPORTED;
  }

 private:
  // Holds plain pointers that the stub never deletes; whoever puts objects in keeps them alive and
  // frees them.
  std::vector<IObject*> m_objects;
};

}  // namespace qvtest
