/*
 * skf.h - the GM/T 0016-2012 smart-token interface of libqvk5730_gm.
 *
 * Types, result codes, constants, structures and the 84 exported functions:
 * the 78 functions of the standard and six maker extensions. The maker's two
 * service functions (formatting a token, resetting its card) are not exported
 * by name; SKFI_Func hands out the table SKFI_FUNCLIST that reaches them.
 *
 * Conventions on this platform:
 *  - ULONG, DWORD, UINT32 and LONG are 32-bit (never "unsigned long", which is
 *    64-bit on LP64); BOOL is a 32-bit int; every handle is a void*.
 *  - Every structure is 1-byte packed with little-endian 32-bit fields; the
 *    static assertions at the end pin each size and offset.
 *  - DEVAPI carries no calling convention. It marks a function for export
 *    (default visibility), always: the library is built with hidden
 *    visibility and only the declarations below leave it. For a program that
 *    includes this header the attribute on a declaration changes nothing.
 *    On Windows (64-bit, one calling convention) DEVAPI is empty: the DLL's
 *    module-definition file lists its exports.
 *
 * The header compiles as C (C11 or later for the static assertions; older
 * dialects fall back to a typedef check) and as C++.
 */
#ifndef QV_SKF_H
#define QV_SKF_H

#include <stddef.h>
#include <stdint.h>

#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && \
    __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "skf.h: the GM/T 0016 structures carry little-endian fields; this host is not little-endian"
#endif

#if defined(_WIN32)
#define DEVAPI
#elif defined(__GNUC__) || defined(__clang__)
#define DEVAPI __attribute__((visibility("default")))
#else
#define DEVAPI
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Base types                                                               */
/* ------------------------------------------------------------------------ */

typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t FLAGS;
typedef char* LPSTR;
typedef void* HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
#define TRUE 0x00000001
#endif
#ifndef FALSE
#define FALSE 0x00000000
#endif

/* ------------------------------------------------------------------------ */
/* Result codes (SAR)                                                       */
/* ------------------------------------------------------------------------ */

#define SAR_OK 0x00000000
#define SAR_FAIL 0x0A000001
#define SAR_UNKNOWNERR 0x0A000002
#define SAR_NOTSUPPORTYETERR 0x0A000003
#define SAR_FILEERR 0x0A000004
#define SAR_INVALIDHANDLEERR 0x0A000005
#define SAR_INVALIDPARAMERR 0x0A000006
#define SAR_READFILEERR 0x0A000007
#define SAR_WRITEFILEERR 0x0A000008
#define SAR_NAMELENERR 0x0A000009
#define SAR_KEYUSAGEERR 0x0A00000A
#define SAR_MODULUSLENERR 0x0A00000B
#define SAR_NOTINITIALIZEERR 0x0A00000C
#define SAR_OBJERR 0x0A00000D
#define SAR_MEMORYERR 0x0A00000E
#define SAR_TIMEOUTERR 0x0A00000F
#define SAR_INDATALENERR 0x0A000010
#define SAR_INDATAERR 0x0A000011
#define SAR_GENRANDERR 0x0A000012
#define SAR_HASHOBJERR 0x0A000013
#define SAR_HASHERR 0x0A000014
#define SAR_GENRSAKEYERR 0x0A000015
#define SAR_RSAMODULUSLENERR 0x0A000016
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017
#define SAR_RSAENCERR 0x0A000018
#define SAR_RSADECERR 0x0A000019
#define SAR_HASHNOTEQUALERR 0x0A00001A
#define SAR_KEYNOTFOUNTERR 0x0A00001B
#define SAR_CERTNOTFOUNTERR 0x0A00001C
#define SAR_NOTEXPORTERR 0x0A00001D
#define SAR_DECRYPTPADERR 0x0A00001E
#define SAR_MACLENERR 0x0A00001F
#define SAR_BUFFER_TOO_SMALL 0x0A000020
#define SAR_KEYINFOTYPEERR 0x0A000021
#define SAR_NOT_EVENTERR 0x0A000022
#define SAR_DEVICE_REMOVED 0x0A000023
#define SAR_PIN_INCORRECT 0x0A000024
#define SAR_PIN_LOCKED 0x0A000025
#define SAR_PIN_INVALID 0x0A000026
#define SAR_PIN_LEN_RANGE 0x0A000027
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029
#define SAR_USER_TYPE_INVALID 0x0A00002A
#define SAR_APPLICATION_NAME_INVALID 0x0A00002B
#define SAR_APPLICATION_EXISTS 0x0A00002C
#define SAR_USER_NOT_LOGGED_IN 0x0A00002D
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002E
#define SAR_FILE_ALREADY_EXIST 0x0A00002F
#define SAR_NO_ROOM 0x0A000030
#define SAR_FILE_NOT_EXIST 0x0A000031
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032

/* ------------------------------------------------------------------------ */
/* Algorithm identifiers                                                    */
/* ------------------------------------------------------------------------ */

/* Block ciphers. This library accepts the ECB and CBC modes of SM1 and
 * SSF33, and SM4 in ECB, CBC, OFB and MAC. */
#define SGD_SM1_ECB 0x00000101
#define SGD_SM1_CBC 0x00000102
#define SGD_SM1_CFB 0x00000104
#define SGD_SM1_OFB 0x00000108
#define SGD_SM1_MAC 0x00000110
#define SGD_SSF33_ECB 0x00000201
#define SGD_SSF33_CBC 0x00000202
#define SGD_SSF33_CFB 0x00000204
#define SGD_SSF33_OFB 0x00000208
#define SGD_SSF33_MAC 0x00000210
#define SGD_SM4_ECB 0x00000401
#define SGD_SM4_CBC 0x00000402
#define SGD_SM4_CFB 0x00000404
#define SGD_SM4_OFB 0x00000408
#define SGD_SM4_MAC 0x00000410
/* The same SM4 identifiers under the standard's older cipher name. */
#define SGD_SMS4_ECB SGD_SM4_ECB
#define SGD_SMS4_CBC SGD_SM4_CBC
#define SGD_SMS4_CFB SGD_SM4_CFB
#define SGD_SMS4_OFB SGD_SM4_OFB
#define SGD_SMS4_MAC SGD_SM4_MAC
/* Maker extension: two-key triple-DES in CBC mode, 16-byte key. */
#define SKFEX_SGD_3DES_2KEY_CBC 0x00002002

/* Asymmetric algorithms. */
#define SGD_RSA 0x00010000
#define SGD_SM2_1 0x00020100 /* SM2 signature */
#define SGD_SM2_2 0x00020200 /* SM2 key exchange */
#define SGD_SM2_3 0x00020400 /* SM2 encryption */

/* Hash algorithms. */
#define SGD_SM3 0x00000001
#define SGD_SHA1 0x00000002
#define SGD_SHA256 0x00000004

/* ------------------------------------------------------------------------ */
/* Other constants                                                          */
/* ------------------------------------------------------------------------ */

#define MAX_IV_LEN 32
#define MAX_FILE_NAME_SIZE 32
#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512

/* PIN types. */
#define ADMIN_TYPE 0
#define USER_TYPE 1

/* Access rights of applications and files; they combine bit by bit. */
#define SECURE_NEVER_ACCOUNT 0x00000000
#define SECURE_ADM_ACCOUNT 0x00000001
#define SECURE_USER_ACCOUNT 0x00000010
#define SECURE_ANYONE_ACCOUNT 0x000000FF
#define SECURE_EVERYONE_ACCOUNT SECURE_ANYONE_ACCOUNT

/* Device states. SKF_GetDevState reports SKFEX_DEV_UNKNOWN_STATE (0x10),
 * not DEV_UNKNOW_STATE, when a token is present but cannot be opened. */
#define DEV_ABSENT_STATE 0x00000000
#define DEV_PRESENT_STATE 0x00000001
#define DEV_UNKNOW_STATE 0x00000002
#define SKFEX_DEV_UNKNOWN_STATE 0x00000010

/* Events reported by SKF_WaitForDevEvent. */
#define SKFEX_DEV_EVENT_INSERTED 0x00000001
#define SKFEX_DEV_EVENT_REMOVED 0x00000002

/* Container types reported by SKF_GetContainerType. */
#define CONTAINER_TYPE_NONE 0
#define CONTAINER_TYPE_RSA 1
#define CONTAINER_TYPE_SM2 2

/* BLOCKCIPHERPARAM.PaddingType. */
#define NO_PADDING 0
#define PKCS5_PADDING 1

/* ------------------------------------------------------------------------ */
/* Structures (1-byte packed)                                               */
/* ------------------------------------------------------------------------ */

#pragma pack(push, 1)

typedef struct Struct_Version {
  BYTE major;
  BYTE minor;
} VERSION;

typedef struct Struct_DEVINFO {
  VERSION Version;
  CHAR Manufacturer[64];
  CHAR Issuer[64];
  CHAR Label[32];
  CHAR SerialNumber[32];
  VERSION HWVersion;
  VERSION FirmwareVersion;
  ULONG AlgSymCap;
  ULONG AlgAsymCap;
  ULONG AlgHashCap;
  ULONG DevAuthAlgId;
  ULONG TotalSpace;
  ULONG FreeSpace;
  ULONG MaxECCBufferSize;
  ULONG MaxBufferSize;
  BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

/* Numbers are big-endian and right-aligned in their fields. */
typedef struct Struct_RSAPUBLICKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

typedef struct Struct_RSAPRIVATEKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
  BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
  BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

/* A 256-bit coordinate or key occupies the last 32 bytes of its field. */
typedef struct Struct_ECCPUBLICKEYBLOB {
  ULONG BitLen;
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
  ULONG BitLen;
  BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* Variable length: the cipher text runs CipherLen bytes from Cipher, so a
 * blob occupies 164 + CipherLen bytes. A blob the library writes (the
 * SKF_ExtECCEncrypt and SKF_ECCExportSessionKey outputs) must have room for
 * 164 + n bytes, n the plaintext's length: sizeof(ECCCIPHERBLOB), 165, holds
 * one cipher byte only, and the library cannot tell how much room there is. */
typedef struct Struct_ECCCIPHERBLOB {
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
  BYTE HASH[32];
  ULONG CipherLen;
  BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

typedef struct Struct_ECCSIGNATUREBLOB {
  BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

typedef struct Struct_BLOCKCIPHERPARAM {
  BYTE IV[MAX_IV_LEN];
  ULONG IVLen;
  ULONG PaddingType;
  ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

/* Variable length like the ECCCIPHERBLOB it ends with. */
typedef struct SKF_ENVELOPEDKEYBLOB {
  ULONG Version;
  ULONG ulSymmAlgID;
  ULONG ulBits;
  BYTE cbEncryptedPriKey[64];
  ECCPUBLICKEYBLOB PubKey;
  ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

/* FileName holds no NUL when the name is 32 characters long. */
typedef struct Struct_FILEATTRIBUTE {
  CHAR FileName[MAX_FILE_NAME_SIZE];
  ULONG FileSize;
  ULONG ReadRights;
  ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

/* ------------------------------------------------------------------------ */
/* Maker extension: the format record and the service-function table        */
/* ------------------------------------------------------------------------ */

/* FormatInfo.ApiFlags: the interfaces a token is formatted for. */
#define API_TYPE_PKCS11 0x01
#define API_TYPE_CSP 0x02
#define API_TYPE_GM 0x04

/* FormatInfo.CommonAppModel: the application shared with the PKCS #11 and
 * CSP side of the token. */
#define COMMON_MODEL_LEGACY 1    /* only together with CommonAppCompanion 1 */
#define COMMON_MODEL_FIRSTAPP 2  /* the first used application */
#define COMMON_MODEL_CONFIG 3    /* the application named in CommonAppName */
#define COMMON_MODEL_CURRENTDF 4 /* the DF that is current */

/* The 168-byte format record of a token. It is the template a caller gives
 * to SKFI_FormatKey, the card's record and every copy of it. The MF key
 * fields (MFKeyRetryCount, MFKeyLen, MFKey) are read from the template only;
 * formatting writes zeros in their place on the card. AppDFSize holds the
 * number of application DFs in the template; formatting replaces it with the
 * size in bytes of one application DF, in the template as well. */
typedef struct FormatInfo {
  BYTE FormatMarker;       /* 1: formatted with this layout */
  BYTE SecondMarker;       /* with FormatMarker not 1: formatted only if 0 */
  BYTE ApiFlags;           /* API_TYPE_* */
  BYTE CommonAppModel;     /* COMMON_MODEL_* */
  BYTE CommonAppCompanion; /* companion of COMMON_MODEL_LEGACY */
  BYTE Reserved1[2];
  BYTE ReadFromCard; /* set in cached copies read from the card */
  CHAR CommonAppName[36];
  BYTE MFKeyRetryCount;
  BYTE Reserved2[3];
  ULONG MFKeyLen; /* 16 */
  BYTE MFKey[32];
  CHAR Label[64]; /* 1 to 32 characters, NUL-terminated */
  ULONG AppDFSize;
  BYTE Reserved3[16];
} FormatInfo, *PFORMATINFO;

#pragma pack(pop)

/* The service functions, reached only through this table. */
typedef struct SKFI_FUNCLIST {
  ULONG (*SKFI_FormatKey)(DEVHANDLE hDev, FormatInfo* pFormatInfo);
  ULONG (*SKFI_CardReset)(DEVHANDLE hDev);
} SKFI_FUNCLIST, *PSKFI_FUNCLIST;

/* ------------------------------------------------------------------------ */
/* Device management                                                        */
/* ------------------------------------------------------------------------ */

ULONG DEVAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
ULONG DEVAPI SKF_CancelWaitForDevEvent(void);
ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
ULONG DEVAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev);
ULONG DEVAPI SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState);
ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev);
ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                          ULONG* pulDataLen);

/* ------------------------------------------------------------------------ */
/* Access control                                                           */
/* ------------------------------------------------------------------------ */

ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);
ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);
ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                           LPSTR szNewPin, ULONG* pulRetryCount);
ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                            ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                           ULONG* pulRetryCount);
ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                            ULONG* pulRetryCount);
ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication);

/* ------------------------------------------------------------------------ */
/* Applications                                                             */
/* ------------------------------------------------------------------------ */

ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                   DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                   DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                   HAPPLICATION* phApplication);
ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication);

/* ------------------------------------------------------------------------ */
/* Files                                                                    */
/* ------------------------------------------------------------------------ */

ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                            ULONG ulReadRights, ULONG ulWriteRights);
ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                             FILEATTRIBUTE* pFileInfo);
ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                          ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen);
ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                           BYTE* pbData, ULONG ulSize);

/* ------------------------------------------------------------------------ */
/* Containers                                                               */
/* ------------------------------------------------------------------------ */

ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                 HCONTAINER* phContainer);
ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                               HCONTAINER* phContainer);
ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer);
ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                               ULONG* pulSize);
ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);
ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                   ULONG ulCertLen);
ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                   ULONG* pulCertLen);

/* ------------------------------------------------------------------------ */
/* Cryptographic services                                                   */
/* ------------------------------------------------------------------------ */

ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);

ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob);
ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                  ULONG ulWrappedKeyLen, BYTE* pbEncryptedData,
                                  ULONG ulEncryptedDataLen);
ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                             BYTE* pbSignature, ULONG* pulSignLen);
ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                           ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen);
ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                     RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen,
                                     HANDLE* phSessionKey);
ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                       BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                       ULONG* pulOutputLen);
ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob,
                                       BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                       ULONG* pulOutputLen);

ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                             PECCSIGNATUREBLOB pSignature);
ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                           ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                     ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData,
                                     HANDLE* phSessionKey);
ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                               BYTE* pbPlainText, ULONG ulPlainTextLen,
                               PECCCIPHERBLOB pCipherText);
ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                               PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                               ULONG* pulPlainTextLen);
ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                            ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                              ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                              ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                              ULONG ulIDLen, HANDLE* phAgreementHandle);
ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(
    HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
    BYTE* pbID, ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle);
ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                    ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                    ULONG ulIDLen, HANDLE* phKeyHandle);
ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                 ULONG* pulBlobLen);
ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                                  ULONG ulWrapedLen, HANDLE* phKey);
ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);

ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                         ULONG* pulEncryptedLen);
ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen,
                               BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);
ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
ULONG DEVAPI SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                         ULONG* pulDataLen);
ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                               BYTE* pbData, ULONG* pulDataLen);
ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);

ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                            unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash);
ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                        ULONG* pulHashLen);
ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);

ULONG DEVAPI SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
ULONG DEVAPI SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                     ULONG* pulMacLen);
ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen);
ULONG DEVAPI SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen);

/* Closes any handle: session key, hash, MAC, agreement, and also device,
 * application and container handles. */
ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle);

/* ------------------------------------------------------------------------ */
/* Maker extensions                                                         */
/* ------------------------------------------------------------------------ */

/* Hands out the service-function table against the 16-byte access code. */
ULONG DEVAPI SKFI_Func(SKFI_FUNCLIST** ppFuncList, BYTE* pbAccessCode, ULONG ulCodeLen);

/* Decryption with a container's private key. ulUsage selects the key pair:
 * 1 the encryption pair, 2 the signature pair. Mind the selector's place:
 * last for RSA, second for ECC. */
ULONG DEVAPI SKFEX_RSADecrypt(HCONTAINER hContainer, BYTE* pbCipherData, ULONG ulCipherDataLen,
                              BYTE* pbData, ULONG* pulDataLen, ULONG ulUsage);
ULONG DEVAPI SKFEX_ECCDecrypt(HCONTAINER hContainer, ULONG ulUsage, PECCCIPHERBLOB pCipherData,
                              BYTE* pbPlainText, ULONG* pulPlainTextLen);

/* Forwarders with a one-byte flag: non-zero picks the signature pair. These
 * two are not the GM/T 0016 functions of other makers that share the names. */
ULONG DEVAPI SKF_RSADecrypt(HCONTAINER hContainer, BYTE bSignFlag, BYTE* pbCipherData,
                            ULONG ulCipherDataLen, BYTE* pbData, ULONG* pulDataLen);
ULONG DEVAPI SKF_ECCDecrypt(HCONTAINER hContainer, BYTE bSignFlag, PECCCIPHERBLOB pCipherData,
                            BYTE* pbPlainText, ULONG* pulPlainTextLen);

/* Decryption with the container's own key type. bSignFlag non-zero picks
 * the signature pair. For an SM2 container pbWrappedData points to an
 * ECCCIPHERBLOB and ulWrappedDataLen is not used. */
ULONG DEVAPI SKFX_PriKeyDecrypt(HCONTAINER hContainer, ULONG bSignFlag, BYTE* pbWrappedData,
                                ULONG ulWrappedDataLen, BYTE* pbData, ULONG* pulDataLen);

#ifdef __cplusplus
}
#endif

/* ------------------------------------------------------------------------ */
/* Layout checks                                                            */
/* ------------------------------------------------------------------------ */

#if defined(__cplusplus)
#define QV_SKF_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QV_SKF_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define QV_SKF_ASSERT_NAME2(line) qv_skf_assert_##line
#define QV_SKF_ASSERT_NAME(line) QV_SKF_ASSERT_NAME2(line)
#define QV_SKF_ASSERT(cond, msg) typedef char QV_SKF_ASSERT_NAME(__LINE__)[(cond) ? 1 : -1]
#endif

#define QV_SKF_ASSERT_AT(type, field, off) \
  QV_SKF_ASSERT(offsetof(type, field) == (off), #type "." #field " sits at " #off)

QV_SKF_ASSERT(sizeof(BYTE) == 1 && sizeof(CHAR) == 1, "BYTE and CHAR are 8-bit");
QV_SKF_ASSERT(sizeof(ULONG) == 4 && sizeof(DWORD) == 4 && sizeof(LONG) == 4, "ULONG, DWORD and LONG are 32-bit");
QV_SKF_ASSERT(sizeof(BOOL) == 4, "BOOL is a 32-bit int");
QV_SKF_ASSERT(sizeof(HANDLE) == sizeof(void*), "handles are pointers");

QV_SKF_ASSERT(sizeof(VERSION) == 2, "VERSION is 2 bytes");
QV_SKF_ASSERT_AT(VERSION, major, 0);
QV_SKF_ASSERT_AT(VERSION, minor, 1);

QV_SKF_ASSERT(sizeof(DEVINFO) == 294, "DEVINFO is 294 bytes");
QV_SKF_ASSERT_AT(DEVINFO, Version, 0);
QV_SKF_ASSERT_AT(DEVINFO, Manufacturer, 2);
QV_SKF_ASSERT_AT(DEVINFO, Issuer, 66);
QV_SKF_ASSERT_AT(DEVINFO, Label, 130);
QV_SKF_ASSERT_AT(DEVINFO, SerialNumber, 162);
QV_SKF_ASSERT_AT(DEVINFO, HWVersion, 194);
QV_SKF_ASSERT_AT(DEVINFO, FirmwareVersion, 196);
QV_SKF_ASSERT_AT(DEVINFO, AlgSymCap, 198);
QV_SKF_ASSERT_AT(DEVINFO, AlgAsymCap, 202);
QV_SKF_ASSERT_AT(DEVINFO, AlgHashCap, 206);
QV_SKF_ASSERT_AT(DEVINFO, DevAuthAlgId, 210);
QV_SKF_ASSERT_AT(DEVINFO, TotalSpace, 214);
QV_SKF_ASSERT_AT(DEVINFO, FreeSpace, 218);
QV_SKF_ASSERT_AT(DEVINFO, MaxECCBufferSize, 222);
QV_SKF_ASSERT_AT(DEVINFO, MaxBufferSize, 226);
QV_SKF_ASSERT_AT(DEVINFO, Reserved, 230);

QV_SKF_ASSERT(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB is 268 bytes");
QV_SKF_ASSERT_AT(RSAPUBLICKEYBLOB, AlgID, 0);
QV_SKF_ASSERT_AT(RSAPUBLICKEYBLOB, BitLen, 4);
QV_SKF_ASSERT_AT(RSAPUBLICKEYBLOB, Modulus, 8);
QV_SKF_ASSERT_AT(RSAPUBLICKEYBLOB, PublicExponent, 264);

QV_SKF_ASSERT(sizeof(RSAPRIVATEKEYBLOB) == 1164, "RSAPRIVATEKEYBLOB is 1164 bytes");
QV_SKF_ASSERT_AT(RSAPRIVATEKEYBLOB, AlgID, 0);
QV_SKF_ASSERT_AT(RSAPRIVATEKEYBLOB, BitLen, 4);
QV_SKF_ASSERT_AT(RSAPRIVATEKEYBLOB, Modulus, 8);
QV_SKF_ASSERT_AT(RSAPRIVATEKEYBLOB, PublicExponent, 264);
QV_SKF_ASSERT_AT(RSAPRIVATEKEYBLOB, PrivateExponent, 268);
QV_SKF_ASSERT_AT(RSAPRIVATEKEYBLOB, Prime1, 524);
QV_SKF_ASSERT_AT(RSAPRIVATEKEYBLOB, Prime2, 652);
QV_SKF_ASSERT_AT(RSAPRIVATEKEYBLOB, Prime1Exponent, 780);
QV_SKF_ASSERT_AT(RSAPRIVATEKEYBLOB, Prime2Exponent, 908);
QV_SKF_ASSERT_AT(RSAPRIVATEKEYBLOB, Coefficient, 1036);

QV_SKF_ASSERT(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB is 132 bytes");
QV_SKF_ASSERT_AT(ECCPUBLICKEYBLOB, BitLen, 0);
QV_SKF_ASSERT_AT(ECCPUBLICKEYBLOB, XCoordinate, 4);
QV_SKF_ASSERT_AT(ECCPUBLICKEYBLOB, YCoordinate, 68);

QV_SKF_ASSERT(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB is 68 bytes");
QV_SKF_ASSERT_AT(ECCPRIVATEKEYBLOB, BitLen, 0);
QV_SKF_ASSERT_AT(ECCPRIVATEKEYBLOB, PrivateKey, 4);

QV_SKF_ASSERT(sizeof(ECCCIPHERBLOB) == 165, "ECCCIPHERBLOB is 164 bytes and Cipher[1]");
QV_SKF_ASSERT_AT(ECCCIPHERBLOB, XCoordinate, 0);
QV_SKF_ASSERT_AT(ECCCIPHERBLOB, YCoordinate, 64);
QV_SKF_ASSERT_AT(ECCCIPHERBLOB, HASH, 128);
QV_SKF_ASSERT_AT(ECCCIPHERBLOB, CipherLen, 160);
QV_SKF_ASSERT_AT(ECCCIPHERBLOB, Cipher, 164);

QV_SKF_ASSERT(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB is 128 bytes");
QV_SKF_ASSERT_AT(ECCSIGNATUREBLOB, r, 0);
QV_SKF_ASSERT_AT(ECCSIGNATUREBLOB, s, 64);

QV_SKF_ASSERT(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM is 44 bytes");
QV_SKF_ASSERT_AT(BLOCKCIPHERPARAM, IV, 0);
QV_SKF_ASSERT_AT(BLOCKCIPHERPARAM, IVLen, 32);
QV_SKF_ASSERT_AT(BLOCKCIPHERPARAM, PaddingType, 36);
QV_SKF_ASSERT_AT(BLOCKCIPHERPARAM, FeedBitLen, 40);

QV_SKF_ASSERT(sizeof(ENVELOPEDKEYBLOB) == 373, "ENVELOPEDKEYBLOB is 372 bytes and Cipher[1]");
QV_SKF_ASSERT_AT(ENVELOPEDKEYBLOB, Version, 0);
QV_SKF_ASSERT_AT(ENVELOPEDKEYBLOB, ulSymmAlgID, 4);
QV_SKF_ASSERT_AT(ENVELOPEDKEYBLOB, ulBits, 8);
QV_SKF_ASSERT_AT(ENVELOPEDKEYBLOB, cbEncryptedPriKey, 12);
QV_SKF_ASSERT_AT(ENVELOPEDKEYBLOB, PubKey, 76);
QV_SKF_ASSERT_AT(ENVELOPEDKEYBLOB, ECCCipherBlob, 208);
QV_SKF_ASSERT_AT(ENVELOPEDKEYBLOB, ECCCipherBlob.CipherLen, 368);
QV_SKF_ASSERT_AT(ENVELOPEDKEYBLOB, ECCCipherBlob.Cipher, 372);

QV_SKF_ASSERT(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE is 44 bytes");
QV_SKF_ASSERT_AT(FILEATTRIBUTE, FileName, 0);
QV_SKF_ASSERT_AT(FILEATTRIBUTE, FileSize, 32);
QV_SKF_ASSERT_AT(FILEATTRIBUTE, ReadRights, 36);
QV_SKF_ASSERT_AT(FILEATTRIBUTE, WriteRights, 40);

QV_SKF_ASSERT(sizeof(FormatInfo) == 168, "FormatInfo is 168 bytes");
QV_SKF_ASSERT_AT(FormatInfo, FormatMarker, 0);
QV_SKF_ASSERT_AT(FormatInfo, SecondMarker, 1);
QV_SKF_ASSERT_AT(FormatInfo, ApiFlags, 2);
QV_SKF_ASSERT_AT(FormatInfo, CommonAppModel, 3);
QV_SKF_ASSERT_AT(FormatInfo, CommonAppCompanion, 4);
QV_SKF_ASSERT_AT(FormatInfo, Reserved1, 5);
QV_SKF_ASSERT_AT(FormatInfo, ReadFromCard, 7);
QV_SKF_ASSERT_AT(FormatInfo, CommonAppName, 8);
QV_SKF_ASSERT_AT(FormatInfo, MFKeyRetryCount, 44);
QV_SKF_ASSERT_AT(FormatInfo, Reserved2, 45);
QV_SKF_ASSERT_AT(FormatInfo, MFKeyLen, 48);
QV_SKF_ASSERT_AT(FormatInfo, MFKey, 52);
QV_SKF_ASSERT_AT(FormatInfo, Label, 84);
QV_SKF_ASSERT_AT(FormatInfo, AppDFSize, 148);
QV_SKF_ASSERT_AT(FormatInfo, Reserved3, 152);

QV_SKF_ASSERT(offsetof(SKFI_FUNCLIST, SKFI_FormatKey) == 0, "SKFI_FormatKey comes first");
QV_SKF_ASSERT(offsetof(SKFI_FUNCLIST, SKFI_CardReset) == sizeof(void (*)(void)),
              "SKFI_CardReset comes second");
QV_SKF_ASSERT(sizeof(SKFI_FUNCLIST) == 2 * sizeof(void (*)(void)), "SKFI_FUNCLIST is two pointers");

#undef QV_SKF_ASSERT_AT
#undef QV_SKF_ASSERT

#endif /* QV_SKF_H */
