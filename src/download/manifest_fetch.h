// Fetching a manifest from the publisher's web server into a local file,
// through the same HTTP transport as the downloader.
#pragma once

#include <cstdint>
#include <string>

#include "download/retry.h"

namespace cv {

class IHttpTransport;

// The largest manifest accepted; a longer body is a failed fetch.
inline constexpr std::uint64_t kManifestMaxBytes = 32ull << 20;

// The longest one manifest fetch may take, redirects and body included.
inline constexpr std::uint32_t kManifestFetchMs = 120000;

// Tries of one manifest fetch in all.
inline constexpr unsigned kManifestFetchTries = 3;

// GETs `url` (never from or into a cache; redirects followed as the
// transport follows them) and stores the body as the file `path`. Succeeds
// only when the server answers 200 and the whole body arrives (as long as
// its Content-Length, or up to the last chunk) within `deadlineMs`; a
// connection that brings no data for the transport's receive time-out (30 s)
// fails sooner. A failure worth another try (see retry.h: no connection, a
// time-out, a body cut off, 408, 429, 500, 502, 503, 504) is tried again,
// at most kManifestFetchTries times in all (RetryLoop), each after the wait
// of a RetrySchedule handed to `wait` (which does the waiting: this function
// never sleeps by itself); each try has its own `deadlineMs`. No `wait`:
// one try. On failure no local file is left behind.
bool FetchManifest(IHttpTransport& transport, const std::wstring& url, const std::wstring& path,
                   std::uint32_t deadlineMs = kManifestFetchMs, const RetryWait& wait = {});

// The configured address as the ASCII text the transport sends: characters
// that may not stand in a URL (controls, blanks, non-ASCII as UTF-8 bytes)
// are written as %XX.
std::string ManifestUrlText(const std::wstring& url);

}  // namespace cv
