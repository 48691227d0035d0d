// Owners for the libcrypto objects the manifest signature code uses: each
// one frees its object with the matching libcrypto call.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <memory>

namespace cv::openssl {

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};

inline void FreeBytes(unsigned char* p) { OPENSSL_free(p); }
inline void FreeBio(BIO* p) { BIO_free(p); }

using Pkey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>>;
using Bignum = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, FreeBio>>;
// Bytes libcrypto allocated for the caller (a DER encoding, for one).
using Bytes = std::unique_ptr<unsigned char, Freer<unsigned char, FreeBytes>>;

}  // namespace cv::openssl
