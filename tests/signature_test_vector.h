// A fixed signature made once with the openssl command line, independent of
// cvmanifest, for the verifiers of both builds:
//   openssl ecparam -name prime256v1 -genkey -noout -out k.pem
//   openssl dgst -sha256 -sign k.pem -out sig.der message.txt
//   (public key: the last 65 bytes of `openssl pkey -in k.pem -pubout -outform DER`;
//    signature: r and s of sig.der, each padded to 32 bytes)
#pragma once

#include <string_view>

namespace cvtest {

inline constexpr char kVectorPublicKey[] =
    "BPwExMCRnIPxdX1w511sXViJBJ4ajzRmD3JuCjhY3oXQxpUKeWjWWVk2Ezs6loCrU23FRO985blYN9Yf6IOdEd8=";

inline constexpr std::string_view kVectorMessage =
    "1\r\nhttp://localhost/game/\r\nSetup.exe,900150983cd24fb0d6963f7d28e17f72\r\n";

// r || s
inline constexpr std::string_view kVectorSignature{
    "\x47\xf5\xfb\x02\x80\x66\xb2\x26\x74\x11\xa1\x09\x0f\x58\x1d\x28\xc3\xa2\x48\xc3\xd6\x43\xd0\xe1\x46\x99\xea\x77"
    "\x53\x9e\xaa\xaa\x1c\x9a\x55\x10\x07\x6d\xd2\xcc\x30\xee\x18\x6e\xf6\x90\x83\xeb\x30\x1d\x08\x0e\xb0\x9d\xbf\xe0"
    "\x71\x33\xa5\xcb\x2e\x57\x07\x1b",
    64};

// Another key's public half (made by cvmanifest keygen).
inline constexpr char kOtherPublicKey[] =
    "BC0JPiNQuCbUg/xZBXQOZiNizk76BtjCXKJECagdLnUA0CPF0Q0npRGSSGZRUWUZl0/b+ZPd3IdMCNJb8qskesk=";

// A signature file for a pair of manifests, made the same way with another
// key over the 80-byte message "CVMSIG01" || SHA-256(update) ||
// SHA-256(setup) || time (8 bytes big-endian), the time 1796000000
// (2026-11-30 00:53:20 UTC):
//   openssl dgst -sha256 -sign k2.pem -out sig.der message.bin
inline constexpr char kPairPublicKey[] =
    "BOaRdXRqKfF8DiplcwVOvP1DZ12TWk6XCJXx/NjaqmYn5zd9Ik651S53ZM/NGHYy007BDvGu8FRdkT9FDvlVfm0=";
inline constexpr std::string_view kPairUpdate = kVectorMessage;
inline constexpr std::string_view kPairSetup = "Corvella Setup.exe /S\r\n";
inline constexpr unsigned long long kPairTime = 1796000000;
// "CVMSIG01", the time, r || s
inline constexpr std::string_view kPairSignatureFile{
    "\x43\x56\x4d\x53\x49\x47\x30\x31\x00\x00\x00\x00\x6b\x0c\xc9\x00\x04\x2d\xc7\x82\xac\x8b\x11\xd9"
    "\x96\x3d\xaf\xf7\xec\x67\x12\x87\x69\x9e\xc2\x51\x01\x93\x39\x8d\x79\xe7\x05\x4e\xc0\xd9\xbe\xac"
    "\x97\xb2\x1e\xda\xe0\x38\x63\xd4\xca\xb2\x21\x42\x1a\xa2\xc5\xe4\xbb\x99\x9c\xbd\x32\xcf\xa1\xf1"
    "\xb5\x57\x17\xcc\x8c\xae\xf4\xa7",
    80};

}  // namespace cvtest
