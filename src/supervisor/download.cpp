#include "supervisor/download.h"

#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "http/errors.h"
#include "logger/logger.h"
#include "platform/files.h"
#include "platform/mappedfile.h"
#include "platform/memory.h"
#include "platform/privatedir.h"
#include "platform/tempfile.h"
#include "trust/signature.h"

namespace kryvane::supervisor {

const Error& errFileNotFound() {
  static const Error e = Error::sentinel("404 file not found");
  return e;
}

std::shared_ptr<const cachedBody> cachedBody::held(std::string bytes) {
  std::shared_ptr<cachedBody> b(new cachedBody());
  b->size_ = bytes.size();
  b->held_ = std::make_shared<const std::string>(std::move(bytes));
  return b;
}

Result<std::shared_ptr<const cachedBody>> cachedBody::spill(const std::string& dir, std::string_view bytes) {
  std::string path;
  Error written;
  {
    auto file = platform::createTempFile(dir, "cache-*");
    if (!file.ok()) {
      return file.error();
    }
    path = file->path();
    written = file->write(bytes);
  }  // closed here: Windows removes no file that is still open
  std::shared_ptr<cachedBody> b(new cachedBody());
  b->path_ = std::move(path);  // from here on the body removes the file
  b->size_ = bytes.size();
  if (written) {
    return written;
  }
  return std::shared_ptr<const cachedBody>(std::move(b));
}

cachedBody::~cachedBody() {
  if (!path_.empty()) {
    (void)platform::removeFile(path_);
  }
}

Result<cachedView> cachedBody::view() const {
  if (path_.empty()) {
    return cachedView{*held_, held_};
  }
  auto m = platform::MappedFile::open(path_);
  if (!m.ok()) {
    return m.error().wrap("cached copy unreadable");
  }
  if (m->bytes().size() != size_) {
    return errorf("cached copy {} changed: {} bytes instead of {}", path_, m->bytes().size(), size_);
  }
  auto keep = std::make_shared<const platform::MappedFile>(std::move(*m));
  return cachedView{keep->bytes(), keep};
}

cachedFile& httpCacheMap::entry(const std::string& url) { return entries_[url]; }

void httpCacheMap::endSpill() {
  entries_.clear();
  spillDir_.clear();
}

std::shared_ptr<const cachedBody> httpCacheMap::keep(std::string&& bytes) const {
  if (spillDir_.empty()) {
    return cachedBody::held(std::move(bytes));
  }
  auto spilled = cachedBody::spill(spillDir_, bytes);
  if (!spilled.ok()) {
    logger::Warning("keeping a downloaded file in memory: {}", spilled.error().text());
    return cachedBody::held(std::move(bytes));
  }
  return *spilled;
}

httpCacheMap& httpCache() {
  static httpCacheMap cache;
  return cache;
}

namespace {

// Joins and cleans a slash path: empty and "." segments dropped, ".."
// resolved against the segment before it.
std::string cleanPath(const std::vector<std::string>& parts) {
  std::vector<std::string> segs;
  for (const auto& p : parts) {
    size_t start = 0;
    while (start <= p.size()) {
      size_t end = p.find('/', start);
      if (end == std::string::npos) {
        end = p.size();
      }
      std::string seg = p.substr(start, end - start);
      if (seg == "..") {
        if (!segs.empty()) {
          segs.pop_back();
        }
      } else if (!seg.empty() && seg != ".") {
        segs.push_back(seg);
      }
      start = end + 1;
    }
  }
  std::string out;
  for (const auto& s : segs) {
    out += "/" + s;
  }
  return out.empty() ? "/" : out;
}

// Percent-escapes a URL path: unreserved characters, "/" and the
// sub-delimiters allowed in a path stay as they are.
std::string escapePath(const std::string& path) {
  static constexpr std::string_view keep = "-_.~$&+,/:;=@";
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// The transport error of a send, in the form the callers report: a failure
// after the answer's headers is a failure to read the body.
Error sendError(const Error& e, const std::string& url) {
  const auto* te = e.as<http::TransportError>();
  if (te != nullptr && te->inBody) {
    return e.wrap("failed to read from response body");
  }
  return e.wrap(fmt::format("HTTP request to '{}' failed", url));
}

}  // namespace

std::string controllerURL(const std::string& host, const std::string& variant, const std::string& file,
                          const std::string& release, const std::string& subvariant) {
  std::string folder = subvariant.empty() ? variant : fmt::format("{}_{}", variant, subvariant);
  std::vector<std::string> parts;
  if (!release.empty()) {
    parts.push_back(release);
  }
  parts.insert(parts.end(), {"amd64", "windows", folder, file});
  return "http://" + host + escapePath(cleanPath(parts));
}

std::string platformURL(const Repository& repo, const std::string& file, const std::string& release,
                        const std::string& subvariant) {
  std::string url = controllerURL(repo.Host, repo.Variant, file, release, subvariant);
  logger::Debug("platformURL: URL: {}", url);
  return url;
}

std::string siteConfigURL(const std::string& host, const std::string& format) {
  return "http://" + host + escapePath(cleanPath({fmt::format("config.{}", format)}));
}

Result<std::string> getHTTP(const Context& ctx, const http::Client& client, const std::string& url,
                            int64_t bodyLimit) {
  if (Error e = http::checkURL(url)) {
    return e.wrap("Error generating request");
  }
  auto resp = client.send(ctx, {.url = url, .bodyLimit = bodyLimit});
  if (!resp.ok()) {
    return sendError(resp.error(), url);
  }
  if (resp->status == 404) {
    return errFileNotFound();
  }
  if (!isSuccess(resp->status)) {
    return errorf("Server responded with status code {}", resp->status);
  }
  return std::move(resp->body);
}

Result<bool> getHTTPIfModified(const Context& ctx, const http::Client& client, const std::string& url,
                               cachedFile& entry, int64_t bodyLimit) {
  if (Error e = http::checkURL(url)) {
    return e.wrap("Error generating request");
  }
  http::Request req{.url = url, .bodyLimit = bodyLimit};
  if (!entry.ETag.empty()) {
    req.headers.push_back({"If-None-Match", entry.ETag});
  } else if (!entry.LastModified.empty()) {
    req.headers.push_back({"If-Modified-Since", entry.LastModified});
  }
  auto resp = client.send(ctx, req);
  if (!resp.ok()) {
    return sendError(resp.error(), url);
  }
  if (resp->status == 304) {
    return false;
  }
  if (resp->status == 404) {
    entry = cachedFile{};
    return errFileNotFound();
  }
  if (!isSuccess(resp->status)) {
    return errorf("Server responsed with status code {}", resp->status);
  }
  entry.ETag = resp->header("ETag").value_or("");
  entry.LastModified = resp->header("Last-Modified").value_or("");
  entry.Data = httpCache().keep(std::move(resp->body));
  return true;
}

Result<CachedResult> getHTTPCached(const Context& ctx, const http::Client& client, const std::string& url,
                                   int64_t bodyLimit) {
  cachedFile& entry = httpCache().entry(url);
  auto modified = getHTTPIfModified(ctx, client, url, entry, bodyLimit);
  if (!modified.ok()) {
    return modified.error();
  }
  return CachedResult{entry.Data, *modified};
}

namespace {

// The file's verified bytes (or why they failed), and whether the file or
// its signature came from the cache.
struct checkedPair {
  Result<cachedView> data;
  bool fromCache = false;
};

Result<checkedPair> fetchAndVerify(const Context& ctx, const http::Client& client, const std::string& url,
                                   const std::string& sigURL) {
  auto data = getHTTPCached(ctx, client, url, controllerLimit);
  if (!data.ok()) {
    return data.error().wrap(fmt::format("unable to download file from '{}'", url));
  }
  auto sig = getHTTPCached(ctx, client, sigURL, signatureLimit);
  if (!sig.ok()) {
    return sig.error().wrap(fmt::format("unable to download file signature from '{}'", sigURL));
  }
  checkedPair out{data->data->view(), !data->modified || !sig->modified};
  auto sigView = sig->data->view();
  Error e = !out.data.ok() ? out.data.error() : !sigView.ok() ? sigView.error() : Error();
  if (!e) {
    e = trust::checkSignature(out.data->bytes, sigView->bytes);
  }
  if (e) {
    out.data = e;
  }
  return out;
}

}  // namespace

Result<cachedView> downloadAndCheck(const Context& ctx, const http::Client& client, const std::string& url) {
  const std::string sigURL = url + ".sig";
  for (int attempt = 0;; ++attempt) {
    auto got = fetchAndVerify(ctx, client, url, sigURL);
    if (!got.ok()) {
      return got.error();
    }
    if (got->data.ok()) {
      return std::move(*got->data);
    }
    // Either may be the damaged one; both are fetched whole next time.
    httpCache().entry(url) = cachedFile{};
    httpCache().entry(sigURL) = cachedFile{};
    if (attempt == 0 && got->fromCache) {
      // Damage of the local copy, or a new signature for unchanged bytes:
      // one fresh download settles it.
      logger::Warning("cached copy of '{}' did not verify ({}); downloading it again", url,
                      got->data.error().text());
      continue;
    }
    return got->data.error().wrap("signature validation failed");
  }
}

Error downloadCheckAndWrite(const Context& ctx, const http::Client& client, const std::string& url,
                            const std::string& path, uint32_t mode) {
  auto data = downloadAndCheck(ctx, client, url);
  if (!data.ok()) {
    return data.error();
  }
  // Written beside the target and renamed over it, so the name never shows
  // a partly written executable.
  if (Error e = platform::writeFileAtomic(path, data->bytes, mode)) {
    if (e.message().rfind("open ", 0) == 0) {
      return e.wrap(fmt::format("failed to open file '{}' for writing", path));
    }
    return e.wrap(fmt::format("failed writing data to file '{}'", path));
  }
  return {};
}

Result<std::string> downloadController(const Context& ctx, const http::Client& client, const Repository& repo,
                                       const std::string& release, const std::string& subvariant,
                                       const std::string& directory) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The previous controller goes even if this download fails. A directory
  // that cannot be emptied might hold what nobody verified: no download
  // goes into it.
  if (Error e = platform::removeTree(directory)) {
    return e.wrap("failed to remove the previous controller");
  }
  if (Error e = platform::createPrivateSubdir(directory)) {
    return e.wrap("failed to create destination directory");
  }
  const std::string file = "controller.exe";
  const std::string url = platformURL(repo, file, release, subvariant);
  const std::string target = (fs::path(directory) / file).string();
  Error written = downloadCheckAndWrite(ctx, client, url, target, 0755);
  // The transfer's buffers are free again; give their pages back rather
  // than keep them resident for the controller's whole run.
  platform::releaseFreeMemory();
  if (written) {
    return written.wrap("failed to prepare controller executable");
  }
  fs::permissions(target, fs::perms(0755), ec);
  if (ec) {
    return Error(ec.message()).wrap(fmt::format("failed to set permissions for controller file '{}'", target));
  }
  return target;
}

}  // namespace kryvane::supervisor
