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

}  // namespace cvtest
