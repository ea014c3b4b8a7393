#pragma once
// CContainer: the key container on a token (the interface IContainer and
// the base it shares with the stand-in without a token are in
// core/container/ContainerBase.h): the record of one container of the
// token's application, the key pairs and certificates of its files, and
// the key and hash objects it hands out, which it owns in two lists.
//
// Record changes: a key pair made or imported here sets the pair's
// algorithm code, key flags 0x11 and the four usage flags of its key block,
// and the container type (1 RSA, 2 SM2); a certificate written sets the
// state 2, the pair's certificate flag and key spec byte and the block's
// common name and subject key identifier (empty when the certificate has
// none).

#include <cstdint>
#include <vector>

#include "core/container/ContainerBase.h"

class CContainer final : public CContainerBase {
 public:
  explicit CContainer(IToken* pToken) : CContainerBase(pToken) {}

  // New key set: the record must be free (nothing on the card changes
  // otherwise); the key files are made and the record written with the name,
  // state 1 and type 1. Verify context: no name with index 0xFF has no
  // record; with a name the record must carry it. Open (flags 0): the record
  // at the index must carry the name.
  QVRESULT SetParam(uint32_t dwFlags, const char* szName, uint8_t bIndex) override;

  IToken* GetToken() override { return m_pToken; }
  uint32_t IsTokenRemoved() override { return m_pToken->IsRemoved(); }
  QVRESULT GetContainerInfo(uint8_t* pbRecord) override;
  QVRESULT GetFlags(uint32_t* pdwFlags) override;
  QVRESULT ImportRootCert(const uint8_t* pbCert, uint32_t ulLen) override;
  QVRESULT ExportCert(uint32_t dwKind, uint32_t dwKey, uint8_t* pbCert, uint32_t* pulLen) override;
  QVRESULT GenAsymKeyPair(uint32_t ulAlgID, uint32_t dwKeySpec, IKey** ppKey) override;
  QVRESULT GetUserKey(uint32_t dwKeySpec, IKey** ppKey) override;
  QVRESULT GenSessionKey(uint32_t ulAlgID, uint32_t dwFlags, IKey** ppKey) override;
  QVRESULT ImportSessionKey(uint32_t ulAlgID, uint32_t dwFlags, const uint8_t* pbKey, uint32_t ulLen,
                            IKey** ppKey) override;
  QVRESULT ImportTmpPubKey(uint32_t ulAlgID, uint32_t dwKeySpec, const uint8_t* pbBlob, uint32_t ulLen,
                           IKey** ppKey) override;
  QVRESULT ImportKeyPair(uint32_t ulAlgID, uint32_t dwKeySpec, const uint8_t* pbPublic, uint32_t ulPublicLen,
                         const uint8_t* pbPrivate, uint32_t ulPrivateLen, IKey** ppKey) override;
  QVRESULT SetKeyParam(IKey* pKey, uint32_t dwParam, const uint8_t* pbValue) override;
  QVRESULT GetKeyParam(IKey* pKey, uint32_t dwParam, uint8_t* pbValue, uint32_t* pulLen) override;
  QVRESULT DuplicateKey(IKey* pKey, IKey** ppKey) override;
  QVRESULT DestroyKey(IKey* pKey) override;
  QVRESULT CreateHash(uint32_t ulAlgID, uint32_t dwFlags, IHash** ppHash) override;
  QVRESULT DuplicateHash(IHash* pHash, IHash** ppHash) override;
  QVRESULT DestroyHash(IHash* pHash) override;
  QVRESULT CheckHandle(const void* pObject, uint32_t dwKind) override;
  QVRESULT SwitchToCurrentApp(uint32_t bForce) override;

 private:
  // Releases every listed key and hash.
  ~CContainer() override;

  // QVR_CONTAINER_INDEX_INVALID unless the container has a record.
  QVRESULT CheckIndex() const;
  QVRESULT ReadRecord();
  // Writes the record; it becomes the container's copy.
  QVRESULT WriteRecord(const uint8_t* pbRecord);
  // Lists a key made for a caller and hands it out; a null key is a
  // failure already reported.
  QVRESULT ListKey(IKey* pKey, IKey** ppKey);
  // A key of no container, made, prepared for the caller and listed; a
  // failure of either step is logged with its text and the argument.
  struct SFreeKeyLog {
    const char* szCreate;
    const char* szPrepare;
    const char* szArg;
    uint32_t dwArg;
  };
  template <class Prepare>
  QVRESULT MakeFreeKey(uint32_t ulAlgID, uint32_t dwKeySpec, const SFreeKeyLog& log, IKey** ppKey, Prepare prepare);
  // The record of a new key pair k of the algorithm: code, flags, usage.
  static void MarkKeyPair(uint8_t* pbRecord, uint32_t k, uint32_t ulAlgID);
  // A key pair on the card of this container: a certificate of another
  // container's key, or of a temporary key, would go into files this
  // record does not describe.
  bool IsPairOfThisContainer(IKey* pKey) const;
  // The certificate write and read of KP_CERTIFICATE (ContainerCert.cpp).
  QVRESULT WriteCertificate(IKey* pKey, const uint8_t* pbCert);
  QVRESULT ReadCertificate(IKey* pKey, uint8_t* pbCert, uint32_t* pulLen);
  // After a failed certificate write: the new file deleted and, where an
  // old certificate was deleted before, its flag cleared in the record.
  void UndoCertificate(uint16_t wFileID, uint32_t ulFlagOffset, bool bOldDeleted);

  std::vector<IKey*> m_keys;
  std::vector<IHash*> m_hashes;
};
