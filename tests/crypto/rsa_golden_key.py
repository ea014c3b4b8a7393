#!/usr/bin/env python3
"""Independent model of the software RSA key generation, written from its
description with Python integers and hashlib: prints the key that a pool
seeded with bytes 00..FF (one update, from a zero state) yields. Its output is
the golden key of Rsa_test.cpp."""
import hashlib
import math
import sys


class Pool:
    def __init__(self, seed):
        self.state = bytearray(16)
        digest = hashlib.md5(seed).digest()
        total = (int.from_bytes(self.state, "big") + int.from_bytes(digest, "big")) % (1 << 128)
        self.state = bytearray(total.to_bytes(16, "big"))
        self.output = bytes(16)
        self.available = 0

    def generate(self, n):
        out = b""
        while n > self.available:
            out += self.output[16 - self.available:]
            n -= self.available
            self.output = hashlib.md5(bytes(self.state)).digest()
            self.available = 16
            for i in range(15, -1, -1):
                old = self.state[i]
                self.state[i] = (old + 1) & 0xFF
                if old != 0:
                    break
        out += self.output[16 - self.available:16 - self.available + n]
        self.available -= n
        return out


SMALL_PRIMES = [p for p in range(3, 8192, 2) if all(p % k for k in range(3, int(p ** 0.5) + 1, 2))]
assert len(SMALL_PRIMES) == 1027


def probable_prime(a):
    if any(a % p == 0 for p in SMALL_PRIMES):
        return False
    return pow(2, a, a) == 2


def generate_prime(b, c, d, digits, pool):
    a = int.from_bytes(pool.generate(4 * digits), "big")
    a = b + a % (c - b + 1)
    a = a - a % d + 1
    if a < b:
        a += d
    if a > c:
        a -= d
    while True:
        if probable_prime(a):
            return a
        if a > c - d:
            raise RuntimeError("no prime in range")
        a += d


def generate_keys(bits, e, pool):
    n_digits = (bits + 31) // 32
    p_digits = (n_digits + 1) // 2
    p_bits = (bits + 1) // 2
    q_bits = bits - p_bits

    def key_prime(k):
        while True:
            p = generate_prime(3 << (k - 2), (1 << k) - 1, 2, p_digits, pool)
            if math.gcd(p - 1, e) == 1:
                return p

    p = key_prime(p_bits)
    q = key_prime(q_bits)
    if p < q:
        p, q = q, p
    phi = (p - 1) * (q - 1)
    d = pow(e, -1, phi)
    return dict(n=p * q, d=d, p=p, q=q, dP=d % (p - 1), dQ=d % (q - 1), qInv=pow(q, -1, p))


if __name__ == "__main__":
    bits = int(sys.argv[1]) if len(sys.argv) > 1 else 512
    key = generate_keys(bits, 65537, Pool(bytes(range(256))))
    for name in ("n", "d", "p", "q", "dP", "dQ", "qInv"):
        print(f"{name} = {key[name]:X}")
