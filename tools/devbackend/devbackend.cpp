/*
 * Runs an in-memory HTTP backend, with a second HTTP server on loopback through which its replies
 * are arranged and its traffic is inspected. A request to the main server is first recorded, then
 * matched against the queued faults, and reaches its route unless a fault answers it. A VM
 * registers a public key, asks for a challenge and answers it with an RSA-PSS signature to get a
 * session. The handlers of both servers and the setters of Server share the state in Impl under
 * one mutex. Both ports are bound before either listening thread starts, and stop joins the
 * threads before Impl goes away.
 */
#include "devbackend.h"

#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace kryvane::devbackend {

using nlohmann::json;

// Members left out get defaults: {"path": "/info"} answers the next request whose path starts with
// /info with an empty 500. A member of the wrong type makes value() throw, which the admin
// server's exception handler turns into a 400.
Fault faultFromJSON(const json& j) {
  Fault f;
  f.path = j.value("path", std::string());
  f.mode = j.value("mode", std::string("status"));
  f.status = j.value("status", 500);
  f.body = j.value("body", std::string());
  f.contentType = j.value("contentType", std::string("application/json"));
  f.delayMs = j.value("delayMs", 0);
  f.count = j.value("count", 1);
  return f;
}

namespace {

// `n` counts bytes, so the text is twice as long: 16 gives 32 digits.
std::string randomHex(size_t n) {
  std::vector<unsigned char> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::string base64(const std::vector<unsigned char>& data) {
  // EVP_EncodeBlock puts a NUL after the text, hence the extra byte, which the resize drops. 32
  // bytes need 4 * 11 + 1 = 45, of which 44 characters stay.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool unbase64(const std::string& text, std::vector<unsigned char>& out) {
  if (text.size() % 4 != 0) {
    return false;
  }
  out.assign(text.size() / 4 * 3 + 1, 0);
  int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) {
    return false;
  }
  // EVP_DecodeBlock counts padding as decoded zero bytes. "QQ==" gives n = 3 and pad = 2, which
  // leaves the one real byte; with the zeros kept, the digest of the tokens would not match the
  // signed one.
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
    ++pad;
  }
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

// Lower-case hexadecimal without leading zeros, as the key's wire form has it.
std::string bnHex(const BIGNUM* bn) {
  char* h = BN_bn2hex(bn);
  std::string s(h);
  OPENSSL_free(h);
  for (auto& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // BN_bn2hex writes whole bytes, so 65537 comes as "010001" and leaves as "10001". A text of
  // zeros alone becomes "0", not an empty string.
  size_t nz = s.find_first_not_of('0');
  return nz == std::string::npos ? "0" : s.substr(nz);
}

int64_t nowMillis() {
  // The wall clock, not a steady one, because session times are sent to clients as milliseconds
  // since the epoch.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json errorBody(const std::string& code, const std::string& message) {
  return json{{"error", code}, {"message", message}};
}

void replyJSON(httplib::Response& res, int status, const json& j) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

// An RSA public key from the wire form's hexadecimal texts.
EVP_PKEY* publicKeyFromWire(const json& pub) {
  // Returns a new key that the caller must free, or null when the members are missing, are not
  // strings or do not make a key.
  if (!pub.is_object() || !pub.contains("modulus") || !pub.contains("publicExponent") || !pub["modulus"].is_string() ||
      !pub["publicExponent"].is_string()) {
    return nullptr;
  }
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  std::string nh = pub["modulus"].get<std::string>();
  std::string eh = pub["publicExponent"].get<std::string>();
  EVP_PKEY* key = nullptr;
  // BN_hex2bn returns how many characters it used and stops at the first that is not hexadecimal.
  // "10001z" gives 5 against a length of 6 and is refused.
  if (BN_hex2bn(&n, nh.c_str()) == static_cast<int>(nh.size()) &&
      BN_hex2bn(&e, eh.c_str()) == static_cast<int>(eh.size())) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
  }
  BN_free(n);
  BN_free(e);
  // OpenSSL queues errors per thread, and one left here could be taken for the failure of a later
  // TLS call on the same thread.
  ERR_clear_error();
  return key;
}

bool verifyPSS(EVP_PKEY* key, const std::vector<unsigned char>& digest, const std::vector<unsigned char>& sig,
               int saltLen) {
  // Takes the SHA-256 digest, not the message. The chain keeps the order OpenSSL needs: init, then
  // padding and its parameters, then verify. The comparison with 1 matters because an error can
  // also be negative, which would count as true.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, saltLen) == 1 &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

}  // namespace

// The state and routes behind Server. The handlers capture `this`, so an Impl must outlive both
// listening threads.
struct Server::Impl {
  Options opts;
  std::unique_ptr<httplib::Server> http;
  std::thread thread;
  int port = 0;
  // The admin interface has no authentication: its own server, on loopback.
  std::unique_ptr<httplib::Server> admin;
  std::thread adminThread;
  int adminPort = 0;

  // Guards the members below it, except ownerKey and ownerID, which do not change after
  // construction. The options, servers and ports above are set before the threads start.
  mutable std::mutex mu;
  std::map<std::string, json> params;
  // Members merged into the registration reply, by VM ID.
  std::map<std::string, json> replyOverrides;
  // Waiting messages by VM ID, oldest first; each is handed out once.
  std::map<std::string, std::deque<json>> messages;
  std::map<std::string, json> vmKeys;  // registered public keys by VM ID
  std::vector<json> registrations;
  json requestLog = json::array();
  // In order of arrival; a request takes the first one that matches.
  std::deque<Fault> faults;
  json info = json{{"version", "3.13.0"}, {"name", "kryvane-devbackend"}};
  // In seconds, read when a session is made, so a change leaves existing sessions as they are.
  int sessionLifetime = 3600;
  struct Challenge {
    std::string vmID;
    std::string serverToken;
  };
  std::map<std::string, Challenge> challenges;
  std::map<std::string, json> sessions;  // by id
  // Peers as "address:port". As a set, it counts a kept-alive connection once however many
  // requests it carries.
  std::set<std::string> connections;
  long requestCount = 0;
  long logins = 0;
  json ownerKey;
  std::string ownerID = "7c1f0d2e-owner";

  Impl() {
    // Each Impl makes its own owner key and keeps only the public half; the private half is gone
    // when the constructor ends.
    EVP_PKEY* k = EVP_RSA_gen(2048);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // With a null target OpenSSL allocates the number, so both are freed below.
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e);
    ownerKey = json{{"modulus", bnHex(n)}, {"publicExponent", bnHex(e)}};
    BN_free(n);
    BN_free(e);
    EVP_PKEY_free(k);
  }

  // Applies a queued fault; true when the request is answered by it.
  bool applyFault(const httplib::Request& req, httplib::Response& res) {
    // A copy taken under the lock, so that the sleep and the reply below run without it. A delay
    // that held the mutex would stall the other handlers too.
    Fault f;
    {
      std::lock_guard<std::mutex> lock(mu);
      // A prefix match: "/vm" also catches "/vm/internal/register", and an empty path catches
      // every request.
      auto it =
          std::find_if(faults.begin(), faults.end(), [&](const Fault& x) { return req.path.rfind(x.path, 0) == 0; });
      if (it == faults.end()) {
        return false;
      }
      f = *it;
      // A count of 2 serves two requests and then goes. A count of 0 or less still serves one,
      // since the fault is used before the test.
      if (--it->count <= 0) {
        faults.erase(it);
      }
    }
    if (f.mode == "delay") {
      std::this_thread::sleep_for(std::chrono::milliseconds(f.delayMs));
      // After the delay the request goes on to its route and gets the usual answer.
      return false;
    }
    res.status = f.status;
    if (f.mode == "truncate") {
      // The provider runs after this function has returned and `f` is gone, so the lambda shares
      // ownership of the text.
      auto body = std::make_shared<std::string>(f.body);
      // Announces 100 bytes more than will come: a body of 20 bytes is declared as 120. The first
      // call sends the 20, and the next finds nothing left and fails.
      res.set_content_provider(body->size() + 100, f.contentType,
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < body->size()) {
                                   sink.write(body->data() + offset, body->size() - offset);
                                   return true;
                                 }
                                 return false;  // closes the connection short of the length
                               });
      return true;
    }
    if (f.mode == "slow") {
      auto body = std::make_shared<std::string>(f.body);
      int delay = f.delayMs;
      res.set_content_provider(body->size(), f.contentType,
                               [body, delay](size_t offset, size_t, httplib::DataSink& sink) {
                                 // One byte per call, each after the delay, so 50 bytes at 20 ms
                                 // take about a second.
                                 std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                                 sink.write(body->data() + offset, 1);
                                 return true;
                               });
      return true;
    }
    res.set_content(f.body, f.contentType);
    return true;
  }

  void record(const httplib::Request& req) {
    json headers = json::object();
    for (const auto& [k, v] : req.headers) {
      // httplib adds these four itself; they are not headers the client sent. Of a repeated header
      // only the last value is kept.
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") {
        headers[k] = v;
      }
    }
    std::lock_guard<std::mutex> lock(mu);
    ++requestCount;
    connections.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
    requestLog.push_back(json{
        {"method", req.method}, {"path", req.path}, {"target", req.target}, {"headers", headers}, {"body", req.body}});
  }

  static bool parseBody(const httplib::Request& req, httplib::Response& res, json& out) {
    // With exceptions turned off, a syntax error gives a discarded value. When this function
    // returns false the 400 is already in `res`, and the caller must just return.
    out = json::parse(req.body, nullptr, false);
    if (out.is_discarded()) {
      replyJSON(res, 400, errorBody("badRequest", "request body is not JSON"));
      return false;
    }
    if (!out.is_object()) {
      replyJSON(res, 400, errorBody("badRequest", "request body is not a JSON object"));
      return false;
    }
    return true;
  }

  // Malformed input that a handler trips over (a member of the wrong type)
  // is the client's fault: 400 with the backend's error body, not an empty
  // 500.
  static void onException(const httplib::Request& /*unused*/, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "malformed request";
    try {
      // Rethrowing is how the text inside an exception_ptr is reached. Anything not derived from
      // std::exception keeps the general text.
      std::rethrow_exception(std::move(ep));
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {  // NOLINT(bugprone-empty-catch)
    }
    replyJSON(res, 400, errorBody("badRequest", what));
  }

  void routes(httplib::Server& s) {
    s.set_exception_handler(&Impl::onException);
    // Runs before route matching, so requests to unknown paths are recorded and can meet a fault
    // too.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      return applyFault(req, res) ? httplib::Server::HandlerResponse::Handled
                                  : httplib::Server::HandlerResponse::Unhandled;
    });

    s.Get(R"(/vm/machines/([^/]+)/params)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      auto it = params.find(req.matches[1]);
      if (it == params.end()) {
        replyJSON(res, 404,
                  errorBody("notFound", "no preregistration parameters for VM " + std::string(req.matches[1])));
        return;
      }
      replyJSON(res, 200, it->second);
    });

    s.Post("/vm/internal/register", [this](const httplib::Request& req, httplib::Response& res) {
      json body;
      if (!parseBody(req, res, body)) {
        return;
      }
      // A member of the wrong type throws here and ends in onException as a 400.
      std::string id = body.value("id", std::string());
      EVP_PKEY* key = body.contains("pubkey") ? publicKeyFromWire(body["pubkey"]) : nullptr;
      if (id.empty() || key == nullptr) {
        replyJSON(res, 400, errorBody("badRequest", "registration needs an id and a public key"));
        return;
      }
      // The key was built only to prove that the text is usable. The JSON form is what is stored,
      // and a login builds the key again.
      EVP_PKEY_free(key);
      std::lock_guard<std::mutex> lock(mu);
      registrations.push_back(body);
      // A second registration of the same VM replaces its key, while `registrations` keeps both
      // bodies.
      vmKeys[id] = body["pubkey"];
      // Ordered, so that members an override adds come after the usual ones.
      nlohmann::ordered_json reply{
          {"ownerType", "user"},        {"ownerID", ownerID},
          {"ownerPublicKey", ownerKey}, {"userExtraInfo", {{"accountName", "owner"}, {"fullName", "Demo Owner"}}},
          {"vmConfigID", "vmconfig-1"}, {"vmName", "vm-" + id.substr(0, std::min<size_t>(8, id.size()))}};
      // An override wins over the usual member of the same name: {"vmName": "x"} replaces the
      // name, and an unknown member is added at the end.
      if (auto it = replyOverrides.find(id); it != replyOverrides.end()) {
        for (const auto& [k, v] : it->second.items()) {
          reply[k] = v;
        }
      }
      res.status = 200;
      res.set_content(reply.dump(), "application/json");
    });

    s.Get(R"(/vm/internal/receive/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      // The lookup creates an empty queue for a VM not seen before, so polling needs no
      // registration and gets "noMessage", not a 404.
      auto& q = messages[req.matches[1]];
      if (q.empty()) {
        replyJSON(res, 200, json{{"messageType", "noMessage"}, {"payload", nullptr}});
        return;
      }
      // Copied first, because pop_front destroys the element that front() refers to.
      json m = q.front();
      q.pop_front();
      replyJSON(res, 200, m);
    });

    s.Post("/session/new/vm", [this](const httplib::Request& req, httplib::Response& res) {
      json body;
      if (!parseBody(req, res, body)) {
        return;
      }
      std::string vmID = body.value("vmID", std::string());
      std::lock_guard<std::mutex> lock(mu);
      // Only a registered VM gets a challenge, since the answer is checked with its stored key.
      if (vmKeys.count(vmID) == 0) {
        replyJSON(res, 404, errorBody("notFound", "unknown VM " + vmID));
        return;
      }
      std::vector<unsigned char> token(32);
      RAND_bytes(token.data(), static_cast<int>(token.size()));
      std::string challID = randomHex(16);
      // Kept as the base64 text that is sent, so the echoed token can be compared as a string.
      // Earlier challenges of the same VM stay open.
      challenges[challID] = Challenge{vmID, base64(token)};
      replyJSON(res, 200,
                json{{"challID", challID},
                     {"serverToken", challenges[challID].serverToken},
                     {"extraFactors", 0},
                     {"supportedFactors", json::array()}});
    });

    s.Post("/session/response/vm", [this](const httplib::Request& req, httplib::Response& res) {
      json body;
      if (!parseBody(req, res, body)) {
        return;
      }
      std::lock_guard<std::mutex> lock(mu);
      auto it = challenges.find(body.value("challID", std::string()));
      // A wrong token leaves the challenge in place; a matching one uses it up below.
      if (it == challenges.end() || body.value("serverToken", std::string()) != it->second.serverToken) {
        replyJSON(res, 401, errorBody("unauthorized", "unknown challenge"));
        return;
      }
      // Copied before the erase ends the iterator. The erase comes before the signature check, so
      // a challenge allows one attempt, and after a failure the VM must ask for a new one.
      Challenge ch = it->second;
      challenges.erase(it);
      std::vector<unsigned char> server;
      std::vector<unsigned char> client;
      std::vector<unsigned char> sig;
      if (!unbase64(ch.serverToken, server) || !unbase64(body.value("clientToken", std::string()), client) ||
          !unbase64(body.value("signature", std::string()), sig)) {
        replyJSON(res, 400, errorBody("badRequest", "tokens are not base64"));
        return;
      }
      // The signature covers the decoded bytes, server token first and client token after it.
      // Another order or the base64 texts would give a different digest.
      std::vector<unsigned char> data = server;
      data.insert(data.end(), client.begin(), client.end());
      std::vector<unsigned char> digest(32);
      EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
      // The entry exists: challenges are made only for registered VMs, and a reset clears both
      // maps together.
      EVP_PKEY* key = publicKeyFromWire(vmKeys[ch.vmID]);
      bool ok = key != nullptr && verifyPSS(key, digest, sig, body.value("saltLen", 0));
      EVP_PKEY_free(key);
      if (!ok) {
        replyJSON(res, 401, errorBody("unauthorized", "challenge response does not verify"));
        return;
      }
      // One reading of the clock serves both times, so they differ by exactly the lifetime: 3600
      // seconds give 3,600,000 ms. The 64-bit factor keeps the product from overflowing an int. A
      // lifetime of 0 gives a session that has already expired.
      int64_t now = nowMillis();
      json session{{"id", randomHex(16)},
                   {"userID", ""},
                   {"ownerID", ownerID},
                   {"ownerType", "user"},
                   {"machineID", ch.vmID},
                   {"created", now},
                   {"expires", now + int64_t{sessionLifetime} * 1000},
                   {"actions", json::array()},
                   {"singleUse", false},
                   {"refreshable", true},
                   {"mailboxID", ""},
                   {"projects", json::array()}};
      sessions[session["id"].get<std::string>()] = session;
      // Counts verified answers only, not challenges or failed attempts.
      ++logins;
      replyJSON(res, 200, json{{"sessionInfo", session}, {"vm", {{"id", ch.vmID}}}, {"escrowRequired", false}});
    });

    s.Get("/session", [this](const httplib::Request& req, httplib::Response& res) {
      std::string cookie = req.get_header_value("Cookie");
      std::lock_guard<std::mutex> lock(mu);
      // The header can hold other cookies as well, so each session's id is searched for inside it.
      // Expired sessions stay in the map but are passed over here.
      for (const auto& [id, session] : sessions) {
        if (cookie.find("KX_AUTH=" + id) != std::string::npos && session["expires"].get<int64_t>() > nowMillis()) {
          replyJSON(res, 200, session);
          return;
        }
      }
      replyJSON(res, 401, errorBody("unauthorized", "no valid session"));
    });

    s.Get("/info", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      replyJSON(res, 200, info);
    });
  }

  // Has no pre-routing handler, unlike routes(): admin requests are neither recorded nor counted,
  // and no fault can hit them.
  void adminRoutes(httplib::Server& s) {
    s.set_exception_handler(&Impl::onException);
    s.Put(R"(/admin/vms/([^/]+)/params)", [this](const httplib::Request& req, httplib::Response& res) {
      json body;
      // On failure parseBody has written the reply, so there is no else branch. The routes below
      // follow the same pattern.
      if (parseBody(req, res, body)) {
        std::lock_guard<std::mutex> lock(mu);
        // Replaces the whole object stored for this VM; nothing is merged.
        params[req.matches[1]] = body;
        res.status = 204;
      }
    });
    s.Put(R"(/admin/vms/([^/]+)/registration)", [this](const httplib::Request& req, httplib::Response& res) {
      json body;
      if (parseBody(req, res, body)) {
        std::lock_guard<std::mutex> lock(mu);
        replyOverrides[req.matches[1]] = body;
        res.status = 204;
      }
    });
    s.Post(R"(/admin/vms/([^/]+)/messages)", [this](const httplib::Request& req, httplib::Response& res) {
      json body;
      if (parseBody(req, res, body)) {
        std::lock_guard<std::mutex> lock(mu);
        // Added at the end, and the receive route takes from the front, so messages arrive in the
        // order they were posted.
        messages[req.matches[1]].push_back(body);
        res.status = 204;
      }
    });
    s.Get("/admin/registrations", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      replyJSON(res, 200, registrations);
    });
    s.Get("/admin/requests", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      replyJSON(res, 200, requestLog);
    });
    s.Post("/admin/faults", [this](const httplib::Request& req, httplib::Response& res) {
      json body;
      if (parseBody(req, res, body)) {
        std::lock_guard<std::mutex> lock(mu);
        faults.push_back(faultFromJSON(body));
        res.status = 204;
      }
    });
    s.Put("/admin/info", [this](const httplib::Request& req, httplib::Response& res) {
      json body;
      if (parseBody(req, res, body)) {
        std::lock_guard<std::mutex> lock(mu);
        info = body;
        res.status = 204;
      }
    });
    s.Put("/admin/session", [this](const httplib::Request& req, httplib::Response& res) {
      json body;
      if (parseBody(req, res, body)) {
        std::lock_guard<std::mutex> lock(mu);
        // An empty object puts the lifetime back to 3600 seconds.
        sessionLifetime = body.value("lifetimeSeconds", 3600);
        res.status = 204;
      }
    });
    s.Get("/admin/stats", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      replyJSON(
          res, 200,
          json{{"requests", requestCount}, {"connections", static_cast<long>(connections.size())}, {"logins", logins}});
    });
    s.Post("/admin/reset", [this](const httplib::Request&, httplib::Response& res) {
      // Everything goes under one lock, so no request sees half a reset. VMs must register again
      // and old sessions stop working. The info object, the session lifetime and the owner's key
      // and ID are kept.
      std::lock_guard<std::mutex> lock(mu);
      params.clear();
      replyOverrides.clear();
      messages.clear();
      vmKeys.clear();
      registrations.clear();
      requestLog = json::array();
      faults.clear();
      challenges.clear();
      sessions.clear();
      connections.clear();
      requestCount = 0;
      logins = 0;
      res.status = 204;
    });
  }
};

namespace {

// Loads the certificate chain and key from PEM texts into the TLS context.
bool loadTLS(SSL_CTX& ctx, const std::string& certPEM, const std::string& keyPEM) {
  BIO* cb = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  // The first certificate in the text must be the server's own; those after it are sent as its
  // chain, in their order.
  X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  bool ok = leaf != nullptr && SSL_CTX_use_certificate(&ctx, leaf) == 1;
  // The context holds its own reference, so this one is released whether or not the call worked.
  X509_free(leaf);
  while (ok) {
    X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    // The end of the text also shows up as a failed read, which leaves an OpenSSL error for the
    // clearing at the end.
    if (extra == nullptr) {
      break;
    }
    // add0 hands the certificate over to the context, so it must not be freed here.
    SSL_CTX_add0_chain_cert(&ctx, extra);
  }
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  // The certificate is already in the context, so OpenSSL refuses a key that does not belong to
  // it.
  ok = ok && key != nullptr && SSL_CTX_use_PrivateKey(&ctx, key) == 1;
  EVP_PKEY_free(key);
  BIO_free(kb);
  ERR_clear_error();
  return ok;
}

}  // namespace

Server::Server(Options opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }

Server::~Server() { stop(); }

// On failure returns false and, if `why` is not null, puts the reason there. No thread has been
// started at that point.
bool Server::start(std::string* why) {
  auto& o = impl_->opts;
  // TLS needs both texts; with only one of them the server speaks plain HTTP. baseURL() makes the
  // same test, and the two must agree.
  if (!o.tlsCertPEM.empty() && !o.tlsKeyPEM.empty()) {
    bool loaded = false;
    // httplib calls this inside the constructor, so `loaded` is set by the time it is tested and
    // the references are still alive.
    impl_->http = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
      loaded = loadTLS(ctx, o.tlsCertPEM, o.tlsKeyPEM);
      return loaded;
    });
    if (!loaded || !impl_->http->is_valid()) {
      if (why != nullptr) {
        *why = "cannot load the TLS certificate and key";
      }
      return false;
    }
  } else {
    impl_->http = std::make_unique<httplib::Server>();
  }
  auto& s = *impl_->http;
  s.set_tcp_nodelay(true);  // answers go out at once, not after the client's delayed ACK
  // Keeps httplib from closing a busy connection after a small number of requests, which would
  // raise the connection count in the stats.
  s.set_keep_alive_max_count(100000);
  s.set_keep_alive_timeout(o.keepAliveSeconds);
  impl_->routes(s);
  // Port 0 lets the system choose and gives back the chosen port. A failed bind comes out as -1
  // either way, so one test covers both.
  int port = o.port == 0 ? s.bind_to_any_port(o.host) : (s.bind_to_port(o.host, o.port) ? o.port : -1);
  if (port <= 0) {
    if (why != nullptr) {
      *why = "cannot listen on " + o.host + ":" + std::to_string(o.port);
    }
    return false;
  }
  impl_->port = port;
  impl_->admin = std::make_unique<httplib::Server>();
  auto& a = *impl_->admin;
  impl_->adminRoutes(a);
  int adminPort = o.adminPort == 0 ? a.bind_to_any_port("127.0.0.1")
                                   : (a.bind_to_port("127.0.0.1", o.adminPort) ? o.adminPort : -1);
  if (adminPort <= 0) {
    if (why != nullptr) {
      *why = "cannot listen on 127.0.0.1:" + std::to_string(o.adminPort) + " for the admin interface";
    }
    return false;
  }
  impl_->adminPort = adminPort;
  // listen_after_bind blocks until the server is stopped, so each server needs its own thread.
  // Both ports are bound by now.
  impl_->thread = std::thread([&s] { s.listen_after_bind(); });
  impl_->adminThread = std::thread([&a] { a.listen_after_bind(); });
  // The running flag is set from those threads. Waiting for it means that a stop() right after
  // start() finds servers it can stop.
  while (!s.is_running() || !a.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void Server::stop() {
  // A thread is joinable only between a start and its stop, so a second call, or the destructor
  // after a stop(), does nothing. The join must follow http->stop(), or it would wait forever.
  if (impl_->thread.joinable()) {
    impl_->http->stop();
    impl_->thread.join();
  }
  if (impl_->adminThread.joinable()) {
    impl_->admin->stop();
    impl_->adminThread.join();
  }
}

int Server::adminPort() const { return impl_->adminPort; }
std::string Server::adminBaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->adminPort); }

int Server::port() const { return impl_->port; }
// Uses the port that was bound, not the one in the options, which may be 0.
std::string Server::hostPort() const { return impl_->opts.host + ":" + std::to_string(impl_->port); }
std::string Server::baseURL() const {
  bool tls = !impl_->opts.tlsCertPEM.empty() && !impl_->opts.tlsKeyPEM.empty();
  return (tls ? "https://" : "http://") + hostPort();
}

void Server::setPreregParams(const std::string& uuid, const json& p) {
  // These setters do in-process what the admin routes do over HTTP, under the same lock, so they
  // can be called while requests are served.
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->params[uuid] = p;
}
void Server::setRegistrationReply(const std::string& uuid, const json& members) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->replyOverrides[uuid] = members;
}
void Server::queueMessage(const std::string& uuid, const json& m) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->messages[uuid].push_back(m);
}
void Server::addFault(const Fault& f) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.push_back(f);
}
void Server::setInfo(const json& info) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->info = info;
}
void Server::setSessionLifetime(int seconds) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->sessionLifetime = seconds;
}
std::vector<json> Server::registrations() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // The copy is made before the lock is released, so the caller can read it while handlers add
  // more.
  return impl_->registrations;
}
json Server::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requestLog;
}
Stats Server::stats() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return Stats{impl_->requestCount, static_cast<long>(impl_->connections.size()), impl_->logins};
}
// Needs no lock, because the key is written only in the constructor of Impl.
json Server::ownerPublicKey() const { return impl_->ownerKey; }

}  // namespace kryvane::devbackend
