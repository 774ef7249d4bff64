#include "supervisor/download.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "http/errors.h"
#include "logger/logger.h"
#include "platform/files.h"
#include "platform/mappedfile.h"
#include "platform/memory.h"
#include "platform/privatedir.h"
#include "platform/tempfile.h"
#include "trust/digest.h"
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

std::shared_ptr<const cachedBody> cachedBody::inFile(std::string path, size_t size, const trust::Digest& digest) {
  std::shared_ptr<cachedBody> b(new cachedBody());
  b->path_ = std::move(path);
  b->size_ = size;
  b->arrival_ = digest;
  return b;
}

cachedBody::~cachedBody() {
  if (!path_.empty()) {
    (void)platform::removeFile(path_);
  }
}

Result<platform::MappedFile> cachedBody::mapFile() const {
  auto m = platform::MappedFile::open(path_);
  if (!m.ok()) {
    return m.error().wrap("cached copy unreadable");
  }
  if (m->bytes().size() != size_) {
    return errorf("cached copy {} changed: {} bytes instead of {}", path_, m->bytes().size(), size_);
  }
  return m;
}

Result<cachedView> cachedBody::view() const {
  if (path_.empty()) {
    return cachedView{*held_, held_};
  }
  auto m = mapFile();
  if (!m.ok()) {
    return m.error();
  }
  auto keep = std::make_shared<const platform::MappedFile>(std::move(*m));
  return cachedView{keep->bytes(), keep};
}

Result<trust::Digest> cachedBody::currentDigest() const {
  if (path_.empty()) {
    trust::Sha256 h;
    h.update(*held_);
    return h.finish();
  }
  auto d = trust::sha256OfFile(path_);
  if (!d.ok()) {
    return d.error().wrap("cached copy unreadable");
  }
  if (d->size != size_) {
    return errorf("cached copy {} changed: {} bytes instead of {}", path_, d->size, size_);
  }
  return d->digest;
}

cachedFile& httpCacheMap::entry(const std::string& url) { return entries_[url]; }

void httpCacheMap::endSpill() {
  entries_.clear();
  spillDir_.clear();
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

Result<std::string> getHTTP(const Context& ctx, const http::Client& client, const std::string& url, int64_t bodyLimit) {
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

namespace {

// A 2xx body written to a new file of the cache's directory as it arrives,
// hashed on the way. The file is removed unless finish() hands it to a
// cache entry.
class spillFile {
 public:
  // Null when there is no directory, or (with a warning) when no file can
  // be made there: the body is then kept in memory.
  static std::unique_ptr<spillFile> open(const std::string& dir) {
    if (dir.empty()) {
      return nullptr;
    }
    auto file = platform::createTempFile(dir, "cache-*");
    if (!file.ok()) {
      logger::Warning("keeping a downloaded file in memory: {}", file.error().text());
      return nullptr;
    }
    return std::unique_ptr<spillFile>(new spillFile(std::move(*file)));
  }
  ~spillFile() {
    file_.reset();  // closed first: Windows removes no file that is still open
    if (!path_.empty()) {
      (void)platform::removeFile(path_);
    }
  }
  spillFile(const spillFile&) = delete;
  spillFile& operator=(const spillFile&) = delete;

  http::BodySink sink() {
    return [this](std::string_view piece) {
      hash_.update(piece);
      size_ += piece.size();
      return file_->write(piece);
    };
  }

  // The complete body as a cache entry's, which removes the file from now on.
  Result<std::shared_ptr<const cachedBody>> finish() {
    file_.reset();
    auto digest = hash_.finish();
    if (!digest.ok()) {
      return digest.error();
    }
    return cachedBody::inFile(std::exchange(path_, {}), size_, *digest);
  }

 private:
  explicit spillFile(platform::TempFile file) : path_(file.path()), file_(std::move(file)) {}
  std::string path_;
  std::optional<platform::TempFile> file_;
  trust::Sha256 hash_;
  size_t size_ = 0;
};

}  // namespace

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
  std::unique_ptr<spillFile> spill = spillFile::open(httpCache().spillDir());
  if (spill) {
    req.bodySink = spill->sink();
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
  std::shared_ptr<const cachedBody> data = cachedBody::held(std::move(resp->body));
  if (spill) {
    auto kept = spill->finish();
    if (!kept.ok()) {
      return kept.error().wrap("failed to keep the downloaded file");
    }
    data = std::move(*kept);
  }
  entry.ETag = resp->header("ETag").value_or("");
  entry.LastModified = resp->header("Last-Modified").value_or("");
  entry.Data = std::move(data);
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

// A cache entry as a request left it, not yet in the cache.
struct candidate {
  cachedFile entry;
  bool modified = false;
};

// The URL's cache entry brought up to date in a copy; a 404 empties the
// cached entry itself, as the file is gone.
Result<candidate> fetchCandidate(const Context& ctx, const http::Client& client, const std::string& url,
                                 int64_t bodyLimit) {
  candidate c{httpCache().entry(url)};
  auto modified = getHTTPIfModified(ctx, client, url, c.entry, bodyLimit);
  if (!modified.ok()) {
    if (modified.error().is(errFileNotFound())) {
      httpCache().entry(url) = cachedFile{};
    }
    return modified.error();
  }
  c.modified = *modified;
  return c;
}

// The digest the signature is checked against: the one computed as fresh
// bytes arrived, else the bytes read once more.
Result<trust::Digest> digestToCheck(const candidate& c) {
  const cachedBody& body = *c.entry.Data;
  if (c.modified && body.arrivalDigest()) {
    return *body.arrivalDigest();
  }
  return body.currentDigest();
}

Error checkPair(const candidate& data, const candidate& sig) {
  auto digest = digestToCheck(data);
  if (!digest.ok()) {
    return digest.error();
  }
  auto sigView = sig.entry.Data->view();
  if (!sigView.ok()) {
    return sigView.error();
  }
  return trust::checkSignatureOfDigest(*digest, sigView->bytes);
}

}  // namespace

Result<std::shared_ptr<const cachedBody>> downloadAndCheck(const Context& ctx, const http::Client& client,
                                                           const std::string& url) {
  const std::string sigURL = url + ".sig";
  for (int attempt = 0;; ++attempt) {
    auto data = fetchCandidate(ctx, client, url, controllerLimit);
    if (!data.ok()) {
      return data.error().wrap(fmt::format("unable to download file from '{}'", url));
    }
    auto sig = fetchCandidate(ctx, client, sigURL, signatureLimit);
    if (!sig.ok()) {
      return sig.error().wrap(fmt::format("unable to download file signature from '{}'", sigURL));
    }
    Error bad = checkPair(*data, *sig);
    if (!bad) {
      httpCache().entry(url) = data->entry;
      httpCache().entry(sigURL) = sig->entry;
      return data->entry.Data;
    }
    if (attempt > 0 || (data->modified && sig->modified)) {
      return bad.wrap("signature validation failed");
    }
    // Either may be the damaged one; both are fetched whole next time.
    httpCache().entry(url) = cachedFile{};
    httpCache().entry(sigURL) = cachedFile{};
    // Damage of the local copy, or a new signature for unchanged bytes:
    // one fresh download settles it.
    logger::Warning("cached copy of '{}' did not verify ({}); downloading it again", url, bad.text());
  }
}

namespace {

// Gives the verified bytes the name `target` (which does not exist): their
// own file under a second name when they have one, else a new file.
Error placeVerified(const cachedBody& body, const std::string& target) {
  if (!body.path().empty()) {
    Error linked = platform::linkFile(body.path(), target);
    if (!linked) {
      return {};
    }
    logger::Debug("writing a copy of the controller: {}", linked.text());
  }
  auto bytes = body.view();
  if (!bytes.ok()) {
    return bytes.error();
  }
  return platform::writeFileAtomic(target, bytes->bytes, 0755);
}

}  // namespace

Result<std::string> downloadController(const Context& ctx, const http::Client& client, const Repository& repo,
                                       const std::string& release, const std::string& subvariant,
                                       const std::string& parent, const std::string& previous) {
  namespace fs = std::filesystem;
  // The previous controller goes even if this download fails. A folder
  // that cannot be emptied might hold what nobody verified: no download
  // goes beside it.
  if (!previous.empty()) {
    if (Error e = platform::removeTree(previous)) {
      return e.wrap("failed to remove the previous controller");
    }
  }
  const std::string file = "controller.exe";
  const std::string url = platformURL(repo, file, release, subvariant);
  auto data = downloadAndCheck(ctx, client, url);
  // The transfer's buffers are free again; give their pages back rather
  // than keep them resident for the controller's whole run.
  platform::releaseFreeMemory();
  if (!data.ok()) {
    return data.error().wrap("failed to prepare controller executable");
  }
  auto folder = platform::createPrivateDir(parent, "bin-*");
  if (!folder.ok()) {
    return folder.error().wrap("failed to create destination directory");
  }
  const std::string target = (fs::path(*folder) / file).string();
  if (Error e = placeVerified(**data, target)) {
    return e.wrap(fmt::format("failed to write controller file '{}'", target));
  }
  std::error_code ec;
  fs::permissions(target, fs::perms(0755), ec);
  if (ec) {
    return Error(ec.message()).wrap(fmt::format("failed to set permissions for controller file '{}'", target));
  }
  return target;
}

}  // namespace kryvane::supervisor
