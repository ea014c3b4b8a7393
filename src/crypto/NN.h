#pragma once
// Unsigned multi-precision integers for the software RSA and the device
// layer's private-exponent computation.
//
// A number is an array of 32-bit digits, least significant first. The caller
// passes every digit count and keeps it within the limits below; outputs may
// alias inputs. Nothing is allocated, every temporary is wiped before return,
// and nothing here runs in constant time.

#include <cstdint>

using NN_DIGIT = uint32_t;

// 2048 bits and one spare digit; products and dividends use twice that.
inline constexpr uint32_t MAX_NN_DIGITS = 65;
inline constexpr uint32_t MAX_NN_DIGITS2 = 2 * MAX_NN_DIGITS;

// a (digits) = the big-endian bytes b[0..len); leading bytes that do not fit
// are ignored.
void NN_Decode(NN_DIGIT* a, uint32_t digits, const uint8_t* b, uint32_t len);
// a = b as len big-endian bytes, zero-padded on the left; digits that do not
// fit are dropped.
void NN_Encode(uint8_t* a, uint32_t len, const NN_DIGIT* b, uint32_t digits);

void NN_AssignZero(NN_DIGIT* a, uint32_t digits);
// a = 2^b; 0 when b >= 32 * digits.
void NN_Assign2Exp(NN_DIGIT* a, uint32_t b, uint32_t digits);
void NN_Assign(NN_DIGIT* a, const NN_DIGIT* b, uint32_t digits);

// a = b + c; returns the carry out.
NN_DIGIT NN_Add(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, uint32_t digits);
// a = b - c; returns the borrow out.
NN_DIGIT NN_Sub(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, uint32_t digits);
// a (2 * digits) = b * c.
void NN_Mult(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, uint32_t digits);

// quotient (cDigits) = c div d, remainder (dDigits) = c mod d.
// cDigits <= MAX_NN_DIGITS2, dDigits <= MAX_NN_DIGITS; d must be non-zero
// (a zero divisor yields zero quotient and remainder).
void NN_Div(NN_DIGIT* quotient, NN_DIGIT* remainder, const NN_DIGIT* c, uint32_t cDigits,
            const NN_DIGIT* d, uint32_t dDigits);
// a (cDigits) = b mod c.
void NN_Mod(NN_DIGIT* a, const NN_DIGIT* b, uint32_t bDigits, const NN_DIGIT* c, uint32_t cDigits);
// a = b * c mod d.
void NN_ModMult(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, const NN_DIGIT* d,
                uint32_t digits);
// a (dDigits) = b^c mod d, b of dDigits, c of cDigits; an exponent of 0 gives 1.
void NN_ModExp(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, uint32_t cDigits,
               const NN_DIGIT* d, uint32_t dDigits);
// a = b^-1 mod c in [0, c - 1]; meaningful only when gcd(b, c) = 1.
void NN_ModInv(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, uint32_t digits);
// a = gcd(b, c).
void NN_Gcd(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, uint32_t digits);

// 1 if a > b, -1 if a < b, 0 if equal.
int NN_Cmp(const NN_DIGIT* a, const NN_DIGIT* b, uint32_t digits);
bool NN_Zero(const NN_DIGIT* a, uint32_t digits);
// Number of significant digits (0 for zero).
uint32_t NN_Digits(const NN_DIGIT* a, uint32_t digits);
