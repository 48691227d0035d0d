// The part of the transport both platforms share: following redirects.
#include "download/http_transport.h"

#include <string_view>

#include "platform/text_scan.h"

namespace cv {
namespace {

// "http" or "https" for an absolute URL of either; empty otherwise.
std::string_view SchemeOf(std::string_view url) {
  if (StartsWithNoCase(url, "https://")) return "https";
  if (StartsWithNoCase(url, "http://")) return "http";
  return {};
}

bool IsRedirect(std::uint32_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string ResolveLocation(const std::string& base, const std::string& location) {
  const std::string_view loc = TrimBlanks(location);
  if (loc.empty()) return {};
  const std::string_view scheme = SchemeOf(base);
  if (scheme.empty()) return {};
  if (!SchemeOf(loc).empty()) return std::string(loc);
  // Another scheme ("ftp:", "file:", "javascript:") before any '/', '?' or '#'.
  const std::size_t colon = loc.find(':');
  if (colon != std::string_view::npos && loc.find_first_of("/?#") > colon) return {};
  std::string out;
  out.reserve(base.size() + loc.size() + 8);
  if (loc.size() >= 2 && loc[0] == '/' && loc[1] == '/') {
    out.append(scheme).append(":").append(loc);
    return out;
  }
  const std::string_view b = base;
  const std::size_t pathStart = b.find_first_of("/?#", scheme.size() + 3);
  out.append(b.substr(0, pathStart));  // the origin
  if (loc.front() == '/') {
    out.append(loc);
    return out;
  }
  std::string_view path = pathStart == std::string_view::npos ? std::string_view("/") : b.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  if (loc.front() != '?') path = path.substr(0, path.rfind('/') + 1);
  if (path.empty()) path = "/";
  out.append(path).append(loc);
  return out;
}

bool IHttpTransport::Open(HttpVerb verb, const std::string& url, const std::string& extraHeaders) {
  std::string current = url;
  m_redirectRefused = false;
  for (int redirects = 0;; ++redirects) {
    if (!OpenOne(verb, current, extraHeaders)) return false;
    std::uint32_t status = 0;
    std::string location;
    if (!StatusCode(status) || !IsRedirect(status) ||
        QueryHeader(HttpHeader::Location, location) != HeaderQuery::Present) {
      return true;  // an answer of its own (a 3xx without Location included)
    }
    const std::string next = ResolveLocation(current, location);
    const bool downgrade = SchemeOf(current) == "https" && SchemeOf(next) != "https";
    // The redirect's short body is read away so the connection can serve the next request.
    Close();
    if (next.empty() || downgrade || redirects >= kMaxRedirects) {
      m_redirectRefused = true;
      return false;
    }
    current = next;
  }
}

}  // namespace cv
