/*
 * Gives test sessions a complete ISession made of fixed answers, so that a fake derives from it
 * and overrides only what its test exercises. Nothing is stored and no argument is read or
 * written, so calls may come in any order and do not affect each other. The operations answer
 * CKR_FUNCTION_NOT_SUPPORTED, which makes a call the test did not plan for show up as an error.
 * The plain queries answer zero or null instead, and those values can pass unnoticed.
 */
#pragma once
// A session that answers every operation with CKR_FUNCTION_NOT_SUPPORTED
// (or nothing), for test sessions that give only the few operations their
// test looks at.

#include "core/session/Session.h"
#include "core/token/Pkcs11Values.h"

namespace qvtest {

// The override on each method turns a changed signature in ISession into a compile error here. A
// new pure virtual there needs an answer here too, or the classes derived from this one stay
// abstract and cannot be created.
class CSessionStub : public ISession {
 public:
  // Zero is also the value of CKR_OK, so a fake whose test depends on validity should give its own
  // answer.
  uint32_t IsValid() override { return 0; }
  // Code that reaches the token through its session gets null here, so a fake used with such code
  // must return a real token.
  IToken* GetToken() override { return nullptr; }
  // Zero can be a real slot number in PKCS #11, so this answer does not show that the slot is
  // unset.
  uint32_t GetSlotID() override { return 0; }
  // The PIN and its length are not looked at: a null or overlong PIN gets the same answer as a
  // good one.
  uint32_t InitPIN(const char*, uint32_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t SetPIN(const char*, uint32_t, const char*, uint32_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  // The real session gives this same code for both operation state calls, as the session tests
  // expect.
  uint32_t GetOperationState(uint8_t*, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t SetOperationState(const uint8_t*, uint32_t, IObject*, IObject*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  // The token tests log in through the token's own Login, which takes the session as an argument,
  // and not through this method.
  uint32_t Login(uint32_t, const char*, uint32_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t Logout() override { return CKR_FUNCTION_NOT_SUPPORTED; }
  // The handle is not written, so the caller's variable keeps what it held before the call.
  uint32_t CreateObject(CK_ATTRIBUTE*, uint32_t, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t CopyObject(IObject*, CK_ATTRIBUTE*, uint32_t, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t DestroyObject(IObject*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  // No search is remembered: the final call is refused in the same way whether or not an init came
  // before it.
  uint32_t FindObjectsInit(const CK_ATTRIBUTE*, uint32_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t FindObjects(uint32_t*, uint32_t, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t FindObjectsFinal() override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t GetAttributeValue(IObject*, CK_ATTRIBUTE*, uint32_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t SetAttributeValue(IObject*, const CK_ATTRIBUTE*, uint32_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t EncryptInit(const CK_MECHANISM*, IObject*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  // A length query with a null output buffer is refused as well, and the length stays as the
  // caller set it.
  uint32_t Encrypt(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t EncryptUpdate(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t EncryptFinal(uint8_t*, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t DecryptInit(const CK_MECHANISM*, IObject*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t Decrypt(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t DecryptUpdate(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t DecryptFinal(uint8_t*, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t DigestEncryptUpdate(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t DecryptDigestUpdate(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t SignEncryptUpdate(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t DecryptVerifyUpdate(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t GenerateKey(const CK_MECHANISM*, CK_ATTRIBUTE*, uint32_t, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  // Neither of the two key handles is written.
  uint32_t GenerateKeyPair(const CK_MECHANISM*, CK_ATTRIBUTE*, uint32_t, CK_ATTRIBUTE*, uint32_t, uint32_t*, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t WrapKey(const CK_MECHANISM*, IObject*, IObject*, uint8_t*, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t UnwrapKey(const CK_MECHANISM*, IObject*, const uint8_t*, uint32_t, CK_ATTRIBUTE*, uint32_t, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t DeriveKey(const CK_MECHANISM*, IObject*, CK_ATTRIBUTE*, uint32_t, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t DigestInit(const CK_MECHANISM*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t Digest(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t DigestUpdate(const uint8_t*, uint32_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t DigestKey(IObject*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t DigestFinal(uint8_t*, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t SignInit(const CK_MECHANISM*, IObject*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t Sign(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t SignUpdate(const uint8_t*, uint32_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t SignFinal(uint8_t*, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t SignRecoverInit(const CK_MECHANISM*, IObject*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t SignRecover(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t VerifyInit(const CK_MECHANISM*, IObject*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t Verify(const uint8_t*, uint32_t, const uint8_t*, uint32_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t VerifyUpdate(const uint8_t*, uint32_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t VerifyFinal(const uint8_t*, uint32_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t VerifyRecoverInit(const CK_MECHANISM*, IObject*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t VerifyRecover(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t SwitchToCurrentApp(uint32_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  // Zero is the invalid handle in PKCS #11 and every stub shares it, so a fake that is looked up
  // or told apart by handle needs its own number.
  uint32_t GetHandle() override { return 0; }
  // The notice is dropped, so a stub answers the same before and after a removal; a test that
  // watches for it must override this.
  void MarkDeviceRemoved() override {}
};

}  // namespace qvtest
