// libcrypto's SHA1 and its start-up call, for the Windows build: the digest comes from the
// system's BCrypt provider (the same bytes libcrypto gives).
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <windows.h>

#include <bcrypt.h>

extern "C" int OPENSSL_init_crypto(uint64_t, const OPENSSL_INIT_SETTINGS*) {
    return 1;
}

extern "C" unsigned char* SHA1(const unsigned char* data, size_t size, unsigned char* md) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0) != 0) return nullptr;
    NTSTATUS rc = BCryptHash(alg, nullptr, 0, const_cast<PUCHAR>(data), static_cast<ULONG>(size), md,
                             SHA_DIGEST_LENGTH);
    BCryptCloseAlgorithmProvider(alg, 0);
    return rc == 0 ? md : nullptr;
}
