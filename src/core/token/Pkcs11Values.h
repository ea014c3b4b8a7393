/*
 * Gives the token core its own fixed PKCS#11 numbers, as 32-bit constants in four groups: results,
 * user types, session flags with session states, and token-information flags. Results, user types
 * and states are plain numbers to compare for equality, while the CKF_ values are single bits to
 * combine and test with a mask. CToken::OpenSession shows the groups together: it tests the flag
 * bits it is given and answers with a result.
 */
#pragma once
// The PKCS#11 values the token core answers and reads: the token's
// operations for the PKCS#11 side return these results (CK_RV) rather than
// core codes where their callers pass them on unchanged.

#include <cstdint>

// Results.
inline constexpr uint32_t CKR_OK = 0x000;
// OpenSession answers this for every failure to create the session object, whatever the core code
// was.
inline constexpr uint32_t CKR_HOST_MEMORY = 0x002;
// OpenSession answers this when the token's object list cannot be built.
inline constexpr uint32_t CKR_GENERAL_ERROR = 0x005;
inline constexpr uint32_t CKR_FUNCTION_FAILED = 0x006;
inline constexpr uint32_t CKR_ARGUMENTS_BAD = 0x007;
inline constexpr uint32_t CKR_ATTRIBUTE_READ_ONLY = 0x010;
inline constexpr uint32_t CKR_ATTRIBUTE_SENSITIVE = 0x011;
inline constexpr uint32_t CKR_ATTRIBUTE_TYPE_INVALID = 0x012;
inline constexpr uint32_t CKR_ATTRIBUTE_VALUE_INVALID = 0x013;
inline constexpr uint32_t CKR_DATA_INVALID = 0x020;
inline constexpr uint32_t CKR_DATA_LEN_RANGE = 0x021;
inline constexpr uint32_t CKR_DEVICE_ERROR = 0x030;
inline constexpr uint32_t CKR_DEVICE_MEMORY = 0x031;
inline constexpr uint32_t CKR_DEVICE_REMOVED = 0x032;
inline constexpr uint32_t CKR_FUNCTION_NOT_SUPPORTED = 0x054;
inline constexpr uint32_t CKR_KEY_HANDLE_INVALID = 0x060;
inline constexpr uint32_t CKR_KEY_SIZE_RANGE = 0x062;
inline constexpr uint32_t CKR_KEY_TYPE_INCONSISTENT = 0x063;
inline constexpr uint32_t CKR_KEY_INDIGESTIBLE = 0x067;
inline constexpr uint32_t CKR_KEY_FUNCTION_NOT_PERMITTED = 0x068;
inline constexpr uint32_t CKR_KEY_NOT_WRAPPABLE = 0x069;
inline constexpr uint32_t CKR_MECHANISM_INVALID = 0x070;
inline constexpr uint32_t CKR_MECHANISM_PARAM_INVALID = 0x071;
inline constexpr uint32_t CKR_OBJECT_HANDLE_INVALID = 0x082;
inline constexpr uint32_t CKR_OPERATION_ACTIVE = 0x090;
inline constexpr uint32_t CKR_OPERATION_NOT_INITIALIZED = 0x091;
inline constexpr uint32_t CKR_PIN_INCORRECT = 0x0A0;
inline constexpr uint32_t CKR_PIN_LEN_RANGE = 0x0A2;
inline constexpr uint32_t CKR_PIN_LOCKED = 0x0A4;
// The answer to an open request whose flags lack CKF_SERIAL_SESSION.
inline constexpr uint32_t CKR_SESSION_PARALLEL_NOT_SUPPORTED = 0x0B4;
inline constexpr uint32_t CKR_SESSION_READ_ONLY = 0x0B5;
inline constexpr uint32_t CKR_SESSION_READ_ONLY_EXISTS = 0x0B7;
// Refuses a read-only session while the token's login state is 2, the security officer.
inline constexpr uint32_t CKR_SESSION_READ_WRITE_SO_EXISTS = 0x0B8;
inline constexpr uint32_t CKR_SIGNATURE_LEN_RANGE = 0x0C1;
inline constexpr uint32_t CKR_TEMPLATE_INCOMPLETE = 0x0D0;
inline constexpr uint32_t CKR_TEMPLATE_INCONSISTENT = 0x0D1;
inline constexpr uint32_t CKR_USER_ALREADY_LOGGED_IN = 0x100;
inline constexpr uint32_t CKR_USER_NOT_LOGGED_IN = 0x101;
inline constexpr uint32_t CKR_USER_PIN_NOT_INITIALIZED = 0x102;
inline constexpr uint32_t CKR_USER_TYPE_INVALID = 0x103;
inline constexpr uint32_t CKR_USER_ANOTHER_ALREADY_LOGGED_IN = 0x104;
inline constexpr uint32_t CKR_BUFFER_TOO_SMALL = 0x150;

// User types (also the device's PIN types: 0 administrator, 1 user).
inline constexpr uint32_t CKU_SO = 0;
// Not to be mixed with the token's login state, where 1 is the user too but the security officer
// is 2.
inline constexpr uint32_t CKU_USER = 1;

// Session flags and states.
inline constexpr uint32_t CKF_RW_SESSION = 0x2;
// OpenSession demands this bit: flags 0x4 open a read-only session, 0x6 a read-write one, and 0x2
// alone is refused.
inline constexpr uint32_t CKF_SERIAL_SESSION = 0x4;
// The states count up from 0, so they must be compared whole and not masked like the flags above.
inline constexpr uint32_t CKS_RO_PUBLIC_SESSION = 0;
inline constexpr uint32_t CKS_RO_USER_FUNCTIONS = 1;
inline constexpr uint32_t CKS_RW_PUBLIC_SESSION = 2;
inline constexpr uint32_t CKS_RW_USER_FUNCTIONS = 3;
inline constexpr uint32_t CKS_RW_SO_FUNCTIONS = 4;

// Token-information flags.
inline constexpr uint32_t CKF_RNG = 0x001;
inline constexpr uint32_t CKF_LOGIN_REQUIRED = 0x004;
inline constexpr uint32_t CKF_USER_PIN_INITIALIZED = 0x008;
inline constexpr uint32_t CKF_TOKEN_INITIALIZED = 0x400;
