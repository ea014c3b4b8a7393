#pragma once
// CStorage: the storage-object layer under every object class: CKA_TOKEN,
// CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL and the card file CKA_QVFID of a
// token object, with the rules every class shares for checking, matching
// and reading attributes.
//
// Checking: IsValidateAttribute refuses a missing template and an unknown
// operation with 7, then asks CheckTemplate (whole-template rules, each
// class adding its own before its base's) and CheckAttribute for every
// record in order (a class accepts its own types and hands the rest to its
// base); the first refusal is the result.
//
// Matching: every record must equal, in length and bytes, what
// GetAttributeValue gives for its type; a type the object does not answer
// never matches. Classes with other rules for a type override MatchOne.

#include <cstdint>

#include "core/object/Object.h"

class CAttributeMap;

// The label field: 260 bytes, NUL-padded.
inline constexpr uint32_t QV_OBJECT_LABEL_SIZE = 260;

class CStorage : public QVK640::CObject {
 public:
  explicit CStorage(IToken* pToken) : CObject(pToken) {}

  bool IsMatch(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) override;
  uint32_t IsValidateAttribute(uint32_t ulOperation, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) override;
  // A token object whose card file is fid (not 0).
  virtual bool IsObjectOfFile(uint16_t wFileID);

  bool IsTokenObject() const { return m_bToken != 0; }
  uint16_t GetFileID() const { return m_wFileID; }

 protected:
  // The storage values a template sets, taken from the map in the order
  // every class takes them: class, token, private, modifiable, label, and
  // the file id (read into ulFileIdSize bytes, of which the low 16 bits
  // count). The first GetValue failure is the result.
  struct SStorageValues {
    uint32_t ulClass;
    uint8_t bToken;
    uint8_t bPrivate;
    uint8_t bModifiable;
    char szLabel[QV_OBJECT_LABEL_SIZE];
    uint16_t wFileID;
  };
  void CurrentStorageValues(SStorageValues& values) const;
  static uint32_t TakeStorageValues(const CAttributeMap& map, SStorageValues& values, uint32_t ulFileIdSize);
  void StoreStorageValues(const SStorageValues& values);

  virtual uint32_t CheckTemplate(uint32_t ulOperation);
  virtual uint32_t CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute);
  virtual bool MatchOne(const CK_ATTRIBUTE& attribute);
  uint32_t GetOneAttribute(CK_ATTRIBUTE& attribute) override;

  // Copies the storage fields into another object of the class (Clone).
  void CopyStorageTo(CStorage& other) const;

  uint8_t m_bToken = 0;
  uint8_t m_bPrivate = 0;
  uint8_t m_bModifiable = 1;
  char m_szLabel[QV_OBJECT_LABEL_SIZE] = {};
  uint16_t m_wFileID = 0;
};
