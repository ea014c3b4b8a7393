#pragma once
// CData: a PKCS#11 data object (CKO_DATA) with its application, object
// identifier and value.
//
// A token data object lives on the card in the application's data-object
// directory 0xEF60 (20 bytes, byte i not 0 while file 0xEF61 + i is used)
// and its file 0xEF61 + i, which holds one record followed by 16 zero
// bytes:
//   01 | len(2) | 01 L1 label | 02 L2 application | 05 00 01 private
//      | 03 L3 object id | 04 L4 value
// with big-endian lengths; len counts what follows it. A data object
// labelled "CONTAINER" stands for the key container its value names:
// creating it creates the container (file id: the container index + 1;
// a name that is empty, longer than 64 characters or followed by more
// bytes after its terminator is refused with 19), destroying it deletes
// the container.
//
// Each item is shorter than 32768 bytes and a record fits a card file:
// longer ones are refused (19) before anything reaches the card. Private
// data objects go to files that read without a login, as every holder of
// the format expects; hiding them before a login is the session's task.

#include <cstdint>

#include "core/object/Storage.h"
#include "runtime/QvErrors.h"
#include "platform/SecureBuffer.h"

inline constexpr uint16_t QV_DATA_DIR_FILE_ID = 0xEF60;
inline constexpr uint16_t QV_DATA_FILE_ID = 0xEF61;
inline constexpr uint32_t QV_DATA_FILE_COUNT = 20;
// The label of a data object that stands for a container.
inline constexpr const char* QV_CONTAINER_OBJECT_LABEL = "CONTAINER";

class IDevice;

class CData : public CStorage {
 public:
  explicit CData(IToken* pToken) : CStorage(pToken) {}

  // A token object loses its card form first (the container, or the data
  // file and its directory byte); a card failure keeps the object.
  uint32_t Destroy() override;
  uint32_t GetObjectSize(uint32_t* pulSize) override;
  uint32_t Clone(IObject** ppObject) override;
  uint32_t SetAttrValue(uint32_t ulOperation, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) override;

  // The record of the card format for the object's fields.
  plat::CSecureBuffer BuildRecord() const;
  // The data-object directory: abDir[i] for each of the *pulSlots bytes the
  // card gave (at most QV_DATA_FILE_COUNT). The card's failure, logged.
  static QVRESULT ReadDirectory(IDevice* pDevice, uint8_t (&abDir)[QV_DATA_FILE_COUNT], uint32_t* pulSlots);

 protected:
  uint32_t CheckTemplate(uint32_t ulOperation) override;
  uint32_t CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute) override;
  bool MatchOne(const CK_ATTRIBUTE& attribute) override;
  uint32_t GetOneAttribute(CK_ATTRIBUTE& attribute) override;

 private:
  // The field of CKA_APPLICATION, CKA_VALUE or CKA_OBJECT_ID; null for any
  // other type.
  const plat::CSecureBuffer* Item(uint32_t type) const;
  uint32_t _WriteDataToSCard();
  uint32_t _CreateContainerOnCard();
  bool IsContainerObject() const;
  // The value as a container name: up to its first zero byte.
  void ContainerName(char* szName, uint32_t ulSize) const;

  plat::CSecureBuffer m_application;
  plat::CSecureBuffer m_objectId;
  plat::CSecureBuffer m_value;
  uint16_t m_wLabelLen = 0;
};
