// Downloads from the repository host: the site configuration and the
// controller executable, each trusted only through its detached signature.
//
// The controller and its signature are cached per URL (httpCache), so a
// restart costs one conditional request per file when nothing changed. While
// a run lasts, the cached bytes live in files of its private temporary
// directory rather than in the process's memory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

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

// A readable copy of a cache entry's bytes: `bytes` stays valid while the
// view (its `keep`) lives.
struct cachedView {
  std::string_view bytes;
  std::shared_ptr<const void> keep;
};

// The bytes of a cache entry. A spilled body lives in a file of its own
// (created exclusively, mode 0600) that is mapped read-only only while in
// use, so between uses it costs the process no memory; the file is removed
// with the last reference to the body.
class cachedBody {
 public:
  // Bytes kept in memory.
  static std::shared_ptr<const cachedBody> held(std::string bytes);
  // Bytes written to a new file in `dir`.
  static Result<std::shared_ptr<const cachedBody>> spill(const std::string& dir, std::string_view bytes);

  ~cachedBody();
  cachedBody(const cachedBody&) = delete;
  cachedBody& operator=(const cachedBody&) = delete;

  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // The spill file; empty for bytes kept in memory.
  [[nodiscard]] const std::string& path() const { return path_; }
  // The bytes. A spilled body's file is mapped again: an error when it is
  // gone or its length changed (its content is the caller's to verify).
  [[nodiscard]] Result<cachedView> view() const;

 private:
  cachedBody() = default;
  std::shared_ptr<const std::string> held_;
  std::string path_;
  size_t size_ = 0;
};

struct cachedFile {
  std::string ETag;
  std::string LastModified;
  std::shared_ptr<const cachedBody> Data = cachedBody::held({});
};

// The process-wide cache: full URL to its entry. Entries are made on first
// use; only the run loop's task downloads.
class httpCacheMap {
 public:
  cachedFile& entry(const std::string& url);
  [[nodiscard]] size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

  // New bodies go to files in `dir` from now on (empty: kept in memory).
  void spillTo(std::string dir) { spillDir_ = std::move(dir); }
  // Drops every entry and spills no more: the directory is about to go.
  void endSpill();
  // The body of a new answer: spilled when a directory is set, kept in
  // memory when there is none or the spill fails.
  std::shared_ptr<const cachedBody> keep(std::string&& bytes) const;

 private:
  std::map<std::string, cachedFile> entries_;
  std::string spillDir_;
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
  std::shared_ptr<const cachedBody> data;
  bool modified = false;
};
// getHTTPIfModified on the URL's httpCache entry; the entry's data after it.
// On failure the error is returned (the entry is as getHTTPIfModified left it).
Result<CachedResult> getHTTPCached(const Context& ctx, const http::Client& client, const std::string& url,
                                   int64_t bodyLimit = controllerLimit);

// The file at `url` once its signature at url + ".sig" verifies; the
// bytes are verified on every call, cached or not. When the check fails,
// both entries are dropped: the next attempt asks unconditionally, so one
// damaged answer that carried the real ETag cannot pin the damage in the
// cache. Cached bytes that fail (a damaged spill file) are downloaded again
// at once.
Result<cachedView> downloadAndCheck(const Context& ctx, const http::Client& client, const std::string& url);
// downloadAndCheck, then the bytes written to `path` with `mode`: a complete
// new file appears under the name, or nothing changes.
Error downloadCheckAndWrite(const Context& ctx, const http::Client& client, const std::string& url,
                            const std::string& path, uint32_t mode);
// Removes `directory` (never following a link inside), makes it anew inside
// its existing private parent, downloads, verifies and writes controller.exe
// into it; the path of the written file. A directory that cannot be removed
// is an error: nothing is downloaded into what may hold another's file.
Result<std::string> downloadController(const Context& ctx, const http::Client& client, const Repository& repo,
                                       const std::string& release, const std::string& subvariant,
                                       const std::string& directory);

}  // namespace kryvane::supervisor
