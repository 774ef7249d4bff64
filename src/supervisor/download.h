// Downloads from the repository host: the site configuration and the
// controller executable, each trusted only through its detached signature.
//
// The controller and its signature are kept in memory per URL (httpCache),
// so a restart costs one conditional request per file when nothing changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "http/client.h"

namespace kryvane::supervisor {

// Where the files of this platform live: the repository host (a name, or a
// name with a port in development builds) and the build's variant.
struct Repository {
  std::string Host;
  std::string Variant;
};

// "404 file not found", for every 404 answer; test with is().
const Error& errFileNotFound();

struct cachedFile {
  std::string ETag;
  std::string LastModified;
  std::shared_ptr<const std::string> Data = std::make_shared<const std::string>();
};

// The process-wide cache: full URL to its entry. Entries are made on first
// use and never removed; only the run loop's task downloads.
class httpCacheMap {
 public:
  cachedFile& entry(const std::string& url);
  [[nodiscard]] size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  std::map<std::string, cachedFile> entries_;
};
httpCacheMap& httpCache();

// The URL of a file of this platform on the repository host:
// http://host/[release/]amd64/windows/variant[_subvariant]/file.
std::string controllerURL(const std::string& host, const std::string& variant, const std::string& file,
                          const std::string& release, const std::string& subvariant);
std::string platformURL(const Repository& repo, const std::string& file, const std::string& release,
                        const std::string& subvariant);
// http://host/config.<format>
std::string siteConfigURL(const std::string& host, const std::string& format);

// The longest bodies accepted from the repository host, which is plain
// HTTP: anyone on the path may answer in its place until a signature
// verifies. The site configuration and signatures are a few KiB; the
// controller executable tens of MiB, with ample room.
inline constexpr int64_t siteFileLimit = int64_t{4} << 20;
inline constexpr int64_t signatureLimit = int64_t{1} << 20;
inline constexpr int64_t controllerLimit = int64_t{1} << 30;

// One GET without conditions; the body of a 2xx answer.
Result<std::string> getHTTP(const Context& ctx, const http::Client& client, const std::string& url,
                            int64_t bodyLimit = siteFileLimit);
// A GET conditional on the entry's validators; true when the entry got new data.
Result<bool> getHTTPIfModified(const Context& ctx, const http::Client& client, const std::string& url,
                               cachedFile& entry, int64_t bodyLimit = controllerLimit);
struct CachedResult {
  std::shared_ptr<const std::string> data;
  bool modified = false;
};
// getHTTPIfModified on the URL's httpCache entry; the entry's data after it.
// On failure the error is returned (the entry is as getHTTPIfModified left it).
Result<CachedResult> getHTTPCached(const Context& ctx, const http::Client& client, const std::string& url,
                                   int64_t bodyLimit = controllerLimit);

// The file at `url` once its signature at url + ".sig" verifies. When the
// check fails, the cached validators of both are dropped: the next attempt
// asks unconditionally, so one damaged answer that carried the real ETag
// cannot pin the damage in the cache.
Result<std::shared_ptr<const std::string>> downloadAndCheck(const Context& ctx, const http::Client& client,
                                                            const std::string& url);
// downloadAndCheck, then the bytes written to `path` with `mode`: a complete
// new file appears under the name, or nothing changes.
Error downloadCheckAndWrite(const Context& ctx, const http::Client& client, const std::string& url,
                            const std::string& path, uint32_t mode);
// Empties `directory`, downloads, verifies and writes controller.exe into it;
// the path of the written file.
Result<std::string> downloadController(const Context& ctx, const http::Client& client, const Repository& repo,
                                       const std::string& release, const std::string& subvariant,
                                       const std::string& directory);

}  // namespace kryvane::supervisor
