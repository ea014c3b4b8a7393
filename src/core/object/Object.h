#pragma once
// IObject: one PKCS#11 object of a token (data object, certificate, public,
// private or secret key), made by IObject::CreateIObject from a template and
// then filled by Create, Generate, Unwrap or Copy.
//
// Objects are reference counted. Their owner (a token's object list for the
// token objects, a session for its own) holds one reference; whoever else
// keeps an object beyond one call (a search's result list, an operation's
// key) takes a reference of its own, so that the owner dropping the object,
// or a rebuild of the token's list, never frees what it still points at.
// Destroy removes the object's card data and, on success, drops the owner's
// reference; on failure the object stays as it was.
//
// Every object has a PKCS#11 handle from the token manager for as long as it
// exists (0 when the handle table was full).
//
// Results are PKCS#11 codes (CK_RV); card and container failures pass
// through as the core's own codes. The operations come in a fixed order
// (the slot order the sibling modules share); new ones go at the end.
//
// QVK640::CObject is the base of every object class: the token (no
// reference is held; the token outlives its objects), the object class and
// the handle, and the create, generate, unwrap, copy and set sequences run
// through the two hooks IsValidateAttribute and SetAttrValue.

#include <atomic>
#include <cstdint>

#include "core/object/Pkcs11Types.h"

class IToken;
class IKey;

class IObject {
 public:
  // Removes the object's card data, then drops the owner's reference.
  virtual uint32_t Destroy() = 0;
  virtual bool IsMatch(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) = 0;
  // The key engine of a key object; *pbRelease 1: the caller releases it.
  virtual uint32_t GetIKey(IKey** ppKey, uint32_t* pbRelease) = 0;
  virtual uint32_t Create(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) = 0;
  virtual uint32_t Generate(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) = 0;
  virtual uint32_t Unwrap(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) = 0;
  // A new object (one reference, the caller's) with the template applied.
  virtual uint32_t Copy(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount, IObject** ppObject) = 0;
  virtual uint32_t GetObjectSize(uint32_t* pulSize) = 0;
  virtual uint32_t GetAttributeValue(CK_ATTRIBUTE* pTemplate, uint32_t ulCount) = 0;
  virtual uint32_t SetAttributeValue(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) = 0;
  virtual uint32_t GetHandle() = 0;
  // The new count; 0 when the object is already going away, and then no
  // reference was taken.
  virtual uint32_t AddRef() = 0;
  // The new count; at 0 the object has deleted itself.
  virtual uint32_t Release() = 0;

  // The object class the template names, for the token (not applied yet),
  // with one reference for the caller. A secret-key template's key type
  // 513 or 514 is rewritten to 0x80000001 in the caller's record.
  static uint32_t CreateIObject(IToken* pToken, CK_ATTRIBUTE* pTemplate, uint32_t ulCount, IObject** ppObject);

 protected:
  // Objects go away through Release.
  virtual ~IObject() = default;
};

namespace QVK640 {

class CObject : public IObject {
 public:
  explicit CObject(IToken* pToken);
  CObject(const CObject&) = delete;
  CObject& operator=(const CObject&) = delete;

  uint32_t Destroy() override;
  bool IsMatch(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) override;
  uint32_t GetIKey(IKey** ppKey, uint32_t* pbRelease) override;
  uint32_t Create(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) override;
  uint32_t Generate(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) override;
  uint32_t Unwrap(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) override;
  uint32_t Copy(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount, IObject** ppObject) override;
  uint32_t GetObjectSize(uint32_t* pulSize) override;
  // Every record is answered through GetOneAttribute; the first failure is
  // the result.
  uint32_t GetAttributeValue(CK_ATTRIBUTE* pTemplate, uint32_t ulCount) override;
  uint32_t SetAttributeValue(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) override;
  uint32_t GetHandle() override { return m_hObject; }
  uint32_t AddRef() override;
  uint32_t Release() override;

  // A copy of the object with a handle of its own, for Copy.
  virtual uint32_t Clone(IObject** ppObject);
  // Whether the template may be applied with this operation
  // (SAFE_OBJ_ATTR_*).
  virtual uint32_t IsValidateAttribute(uint32_t ulOperation, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount);
  // Takes the template into the object.
  virtual uint32_t SetAttrValue(uint32_t ulOperation, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount);

  IToken* GetToken() const { return m_pToken; }
  uint32_t GetObjectClass() const { return m_ulObjClass; }

 protected:
  ~CObject() override;

  // One record of GetAttributeValue; a class answers its own types and
  // hands the rest to its base. The base answers CKA_CLASS, and 18 with the
  // length CK_UNAVAILABLE_INFORMATION for every other type.
  virtual uint32_t GetOneAttribute(CK_ATTRIBUTE& attribute);

  IToken* m_pToken = nullptr;
  uint32_t m_ulObjClass = 0xFFFFFFFF;
  uint32_t m_hObject = 0;

 private:
  std::atomic<uint32_t> m_nRefCount{1};
};

}  // namespace QVK640
