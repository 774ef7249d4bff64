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
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "http/client.h"
#include "platform/mappedfile.h"
#include "trust/digest.h"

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

// The bytes of a cache entry. A downloaded body is written to a file of its
// own (created exclusively in the run's private directory) as it arrives,
// with its SHA-256 computed on the way; the file is mapped read-only only
// while in use, so neither the download nor the cache costs the process
// memory for the bytes. The file is removed with the last reference.
class cachedBody {
 public:
  // Bytes kept in memory.
  static std::shared_ptr<const cachedBody> held(std::string bytes);
  // The file `path`, written to its end, of `size` bytes whose SHA-256 was
  // `digest` as they arrived.
  static std::shared_ptr<const cachedBody> inFile(std::string path, size_t size, const trust::Digest& digest);

  ~cachedBody();
  cachedBody(const cachedBody&) = delete;
  cachedBody& operator=(const cachedBody&) = delete;

  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // The body's file; empty for bytes kept in memory.
  [[nodiscard]] const std::string& path() const { return path_; }
  // The SHA-256 computed as the bytes arrived; none for bytes kept in memory.
  [[nodiscard]] const std::optional<trust::Digest>& arrivalDigest() const { return arrival_; }
  // The bytes. A file is mapped again: an error when it is gone or its
  // length changed (its content is the caller's to verify).
  [[nodiscard]] Result<cachedView> view() const;
  // The SHA-256 of the bytes as they are now, read once.
  [[nodiscard]] Result<trust::Digest> currentDigest() const;

 private:
  cachedBody() = default;
  // The file mapped; an error when it is gone or its length changed.
  [[nodiscard]] Result<platform::MappedFile> mapFile() const;
  std::shared_ptr<const std::string> held_;
  std::string path_;
  size_t size_ = 0;
  std::optional<trust::Digest> arrival_;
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

  // New bodies are written to files in `dir` as they arrive from now on
  // (empty: kept in memory).
  void spillTo(std::string dir) { spillDir_ = std::move(dir); }
  // Drops every entry and spills no more: the directory is about to go.
  void endSpill();
  [[nodiscard]] const std::string& spillDir() const { return spillDir_; }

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
// A GET conditional on the entry's validators; true when the entry got new
// data. A new body goes to a new file of the cache's directory as it
// arrives (kept in memory when there is no directory or no file can be made
// there); a transfer that fails part-way leaves no file and the entry as it
// was.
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

// The file at `url` once its signature at url + ".sig" verifies. Fresh
// bytes are checked through the digest computed as they arrived, cached
// ones are read once more. A new pair enters the cache only once it
// verifies. When a pair that came partly from the cache fails, both entries
// are dropped and the pair is fetched whole once more at once (damage of the
// local copy, or a new signature for unchanged bytes); a fresh pair that
// fails leaves the cache as it was.
Result<std::shared_ptr<const cachedBody>> downloadAndCheck(const Context& ctx, const http::Client& client,
                                                           const std::string& url);
// Removes `previous` (the folder of the last download, never following a
// link inside; empty: none), then downloads and verifies controller.exe and
// gives it its name in a new folder made exclusively inside the private
// directory `parent` ("bin-<random>"): the verified file itself, through a
// second name, not a copy. The path of controller.exe. A previous folder
// that cannot be removed is an error: nothing is downloaded beside what may
// hold another's file.
Result<std::string> downloadController(const Context& ctx, const http::Client& client, const Repository& repo,
                                       const std::string& release, const std::string& subvariant,
                                       const std::string& parent, const std::string& previous);

}  // namespace kryvane::supervisor
