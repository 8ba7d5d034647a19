/*
 * Talks to an ACME authority until it has a certificate for one IP address. Account, order,
 * challenge and download requests go through one signed POST routine, which needs a known account,
 * given at construction or gained by registering, except for the registration itself. An order
 * then runs in fixed steps: prove control of the address through the provider, wait until the
 * order is ready, send a signing request for a new key, wait again and download the chain. The
 * directory of endpoints and the pool of nonces are shared by these steps and filled as they run.
 */
#include "certificates/acme_client.h"

#include "common/json_text.h"
#include "common/text.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <thread>

namespace quillmere {

  namespace {
    // Counts the first try too: a refused nonce on tries 1 to 4 leads to another, and on the fifth
    // it is returned as an error.
    constexpr int nonce_attempts = 5;
    // The pause between polls when the authority names no positive Retry-After.
    constexpr auto poll_interval = std::chrono::milliseconds(500);

    // The problem document of a refusal, as one error; a rate limit keeps its Retry-After.
    error problem_error(const std::string &what, long status, const nlohmann::json &problem, const std::string &retry_after) {
      std::string type = problem.is_object() && problem.contains("type") && problem["type"].is_string() ? problem["type"].get<std::string>() : "";
      std::string detail = problem.is_object() && problem.contains("detail") && problem["detail"].is_string() ? problem["detail"].get<std::string>() : "";
      auto text = "acme: " + what + ": " + std::to_string(status) + " :: " + type + " :: " + detail;
      error failure(text);
      if (type == "urn:ietf:params:acme:error:rateLimited") {
        failure = failure.with_retry_after(retry_after);
      }
      return failure;
    }

    bool is_bad_nonce(const nlohmann::json &problem) {
      // value() throws on anything but an object, and a body that was not JSON leaves a null here,
      // so the object test has to come first.
      return problem.is_object() && problem.value("type", "") == "urn:ietf:params:acme:error:badNonce";
    }

    // A missing member, a member of another type and a parent that is no object all give an empty
    // string, so callers need only test for empty.
    std::string json_text(const nlohmann::json &object, const char *name) {
      if (!object.is_object()) {
        return {};
      }
      auto found = object.find(name);
      return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
    }

    outcome<std::string> make_csr(EVP_PKEY *key, const std::string &ip) {
      std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(X509_REQ_new(), X509_REQ_free);
      // Version 0 is how PKCS #10 encodes its version 1.
      X509_REQ_set_version(request.get(), 0);
      X509_REQ_set_pubkey(request.get(), key);
      // No common name: the address goes in the alternative names only.
      std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION) *)> extensions(
        sk_X509_EXTENSION_new_null(), [](STACK_OF(X509_EXTENSION) *list) { sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free); });
      auto san = "IP:" + ip;
      auto *extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
      if (!extension) {
        return error("certificate request for " + ip + " could not be made");
      }
      // The list now owns the extension and frees it through its deleter; freeing it here as well
      // would be a double free.
      sk_X509_EXTENSION_push(extensions.get(), extension);
      X509_REQ_add_extensions(request.get(), extensions.get());
      // The signature covers the public key and the extensions, so it has to follow both.
      if (X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0) {
        return error("certificate request signature failed");
      }
      // The first call only measures and the second writes. The second also advances its pointer,
      // which is why a copy is passed and not the string's own.
      int length = i2d_X509_REQ(request.get(), nullptr);
      std::string der(static_cast<std::size_t>(length), '\0');
      auto *at = reinterpret_cast<unsigned char *>(der.data());
      i2d_X509_REQ(request.get(), &at);
      return der;
    }

    std::string key_pem(EVP_PKEY *key) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
      // With no cipher and no passphrase the key is written as unencrypted PEM, so the returned
      // text is itself the secret.
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
      char *data = nullptr;
      auto length = BIO_get_mem_data(bio.get(), &data);
      return std::string(data, static_cast<std::size_t>(length));
    }
  }  // namespace

  // "120" gives 120 seconds, and an HTTP date gives its distance from now, which is negative for a
  // date already past. Callers that wait on the result must allow for that.
  std::optional<std::chrono::seconds> parse_retry_after(const std::string &text, wall_time now) {
    auto trimmed = trim_blanks(text);
    if (trimmed.empty()) {
      return std::nullopt;
    }
    if (trimmed.find_first_not_of("0123456789") == std::string::npos) {
      // Twelve digits fit easily in a long long, so stoll below cannot throw for overflow.
      if (trimmed.size() > 12) {
        return std::nullopt;
      }
      return std::chrono::seconds(std::stoll(trimmed));
    }
    std::tm parts {};
    const char *end = strptime(trimmed.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    // strptime stops where the format ends; text left over after "GMT" makes the whole value
    // unreadable.
    if (!end || *end != '\0') {
      return std::nullopt;
    }
    // timegm reads the fields as UTC. mktime would shift the result by the local time zone.
    auto when = wall_clock::from_time_t(timegm(&parts));
    return std::chrono::duration_cast<std::chrono::seconds>(when - now);
  }

  outcome<std::string> ari_certificate_id(X509 *leaf) {
    const ASN1_OCTET_STRING *key_id = X509_get0_authority_key_id(leaf);
    if (!key_id) {
      return error("certificate has no authority key identifier");
    }
    const ASN1_INTEGER *serial = X509_get0_serialNumber(leaf);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(ASN1_INTEGER_to_BN(serial, nullptr), BN_free);
    if (!number) {
      return error("certificate serial number unreadable");
    }
    std::string serial_bytes(static_cast<std::size_t>(BN_num_bytes(number.get())), '\0');
    BN_bn2bin(number.get(), reinterpret_cast<unsigned char *>(serial_bytes.data()));
    // The DER integer's content octets: a positive number whose top bit is set gets a zero first.
    if (serial_bytes.empty() || (static_cast<unsigned char>(serial_bytes[0]) & 0x80)) {
      // Serial 9A 01 becomes 00 9A 01, which encodes as "AJoB". BN_bn2bin drops leading zeros, and
      // a zero serial gives no bytes at all, so it too gets its one zero octet here.
      serial_bytes.insert(serial_bytes.begin(), '\0');
    }
    std::string key_bytes(reinterpret_cast<const char *>(ASN1_STRING_get0_data(key_id)), static_cast<std::size_t>(ASN1_STRING_length(key_id)));
    return base64_url(key_bytes) + "." + base64_url(serial_bytes);
  }

  // The HTTP client is kept by reference and must outlive this object. Nothing is sent here; the
  // directory is fetched by the first method that needs it.
  acme_client::acme_client(std::string directory_url, acme_signer signer, std::optional<acme_registration> registration, const http_client &http,
                           std::chrono::seconds certificate_timeout):
      directory_url_(std::move(directory_url)),
      signer_(std::move(signer)),
      registration_(std::move(registration)),
      http_(http),
      certificate_timeout_(certificate_timeout) {}

  // Fetches once and keeps the result. A failed load leaves the map empty, so the next call tries
  // again.
  error acme_client::load_directory() {
    if (!directory_.empty()) {
      return {};
    }
    auto reply = http_.request("GET", directory_url_);
    if (!reply) {
      return error::wrap("acme: directory", reply.failure());
    }
    auto body = parse_json(reply->body);
    if (reply->status != 200 || !body || !body->is_object()) {
      return error("acme: directory " + directory_url_ + " answered " + std::to_string(reply->status));
    }
    for (const auto &[name, value] : body->items()) {
      // Entries that are not strings, such as the "meta" object, are not endpoints and are passed
      // over.
      if (value.is_string()) {
        directory_[name] = value.get<std::string>();
      }
    }
    // Other methods read these three with operator[], which would silently insert an empty URL for
    // a missing name. Optional endpoints such as renewalInfo are looked up with find by their
    // user.
    for (const char *needed : {"newNonce", "newAccount", "newOrder"}) {
      if (directory_.find(needed) == directory_.end()) {
        directory_.clear();
        return error(std::string("acme: directory has no ") + needed);
      }
    }
    return {};
  }

  // Expects a loaded directory. A nonce is good for one request, so it leaves the pool as it is
  // handed out; the authority is asked for one only when the pool is empty.
  outcome<std::string> acme_client::fresh_nonce() {
    if (!nonces_.empty()) {
      auto nonce = nonces_.back();
      nonces_.pop_back();
      return nonce;
    }
    auto reply = http_.request("HEAD", directory_["newNonce"]);
    if (!reply) {
      return error::wrap("acme: new nonce", reply.failure());
    }
    auto nonce = reply->header("replay-nonce");
    if (nonce.empty()) {
      return error("acme: new nonce: no Replay-Nonce");
    }
    return nonce;
  }

  outcome<acme_client::response> acme_client::post(const std::string &url, const std::string &payload, bool use_jwk, const std::string &accept) {
    if (auto failure = load_directory()) {
      return failure;
    }
    std::string kid;
    // Requests normally name the account by its URL. Registration has no such URL yet, so it
    // leaves kid empty.
    if (!use_jwk) {
      if (!registration_ || registration_->uri.empty()) {
        return error("acme: account is not registered");
      }
      kid = registration_->uri;
    }
    for (int attempt = 1;; ++attempt) {
      auto nonce = fresh_nonce();
      if (!nonce) {
        return nonce.failure();
      }
      // The signature covers the nonce, so each try has to sign again; resending the old text
      // would be refused again.
      auto signed_request = signer_.sign(url, *nonce, kid, payload);
      if (!signed_request) {
        return signed_request.failure();
      }
      std::vector<std::string> headers {"Content-Type: application/jose+json"};
      if (!accept.empty()) {
        headers.push_back("Accept: " + accept);
      }
      auto reply = http_.request("POST", url, headers, *signed_request);
      if (!reply) {
        return error::wrap("acme: POST " + url, reply.failure());
      }
      // Stored before the status is looked at, because a refusal carries a nonce as well and the
      // retry takes it from the pool.
      if (auto next = reply->header("replay-nonce"); !next.empty()) {
        nonces_.push_back(next);
      }
      response result;
      result.status = reply->status;
      result.location = reply->header("location");
      result.retry_after = reply->header("retry-after");
      result.body = reply->body;
      // A body that is not JSON, such as a downloaded PEM chain, is no error: json stays null and
      // the caller reads body.
      if (auto decoded = parse_json(reply->body)) {
        result.json = std::move(*decoded);
      }
      if (result.status >= 400) {
        // A refused nonce is the authority's way of handing out a fresh one.
        if (is_bad_nonce(result.json) && attempt < nonce_attempts) {
          continue;
        }
        return problem_error("POST " + url, result.status, result.json, result.retry_after);
      }
      return result;
    }
  }

  outcome<acme_registration> acme_client::register_account(bool terms_agreed, const std::string &email) {
    nlohmann::ordered_json request;
    request["termsOfServiceAgreed"] = terms_agreed;
    if (!email.empty()) {
      request["contact"] = nlohmann::json::array({"mailto:" + email});
    }
    // post loads the directory too, but the newAccount URL is read to make its argument, before
    // post runs.
    if (auto failure = load_directory()) {
      return failure;
    }
    auto reply = post(directory_["newAccount"], compact(request), true);
    if (!reply) {
      return reply.failure();
    }
    // The account URL comes in the Location header, not in the body. Without it no later request
    // could name the account.
    if (reply->location.empty()) {
      return error("acme: account registration gave no account URL");
    }
    acme_registration registration;
    registration.uri = reply->location;
    const auto &body = reply->json;
    registration.body.status = json_text(body, "status");
    if (body.is_object() && body.contains("contact") && body["contact"].is_array()) {
      for (const auto &entry : body["contact"]) {
        if (entry.is_string()) {
          registration.body.contact.push_back(entry.get<std::string>());
        }
      }
    }
    registration.body.termsOfServiceAgreed = body.is_object() && body.value("termsOfServiceAgreed", false);
    registration.body.orders = json_text(body, "orders");
    // Kept here as well as returned, so the same client can place orders straight away.
    registration_ = registration;
    return registration;
  }

  // An unsigned GET, so it works without a registered account.
  outcome<renewal_info> acme_client::fetch_renewal_info(X509 *leaf) {
    if (auto failure = load_directory()) {
      return failure;
    }
    auto endpoint = directory_.find("renewalInfo");
    if (endpoint == directory_.end()) {
      return error("acme: the directory offers no renewal information");
    }
    auto id = ari_certificate_id(leaf);
    if (!id) {
      return id.failure();
    }
    auto base = endpoint->second;
    // A base ending in "/ari/" and one ending in "/ari" both lead to "/ari/" plus the identifier,
    // with no doubled slash.
    if (!base.empty() && base.back() == '/') {
      base.pop_back();
    }
    auto reply = http_.request("GET", base + "/" + *id);
    if (!reply) {
      return error::wrap("acme: renewal information", reply.failure());
    }
    if (reply->status != 200) {
      return error("acme: renewal information answered " + std::to_string(reply->status));
    }
    auto body = parse_json(reply->body);
    if (!body || !body->is_object() || !body->contains("suggestedWindow") || !(*body)["suggestedWindow"].is_object()) {
      return error("acme: renewal information without a suggested window");
    }
    const auto &window = (*body)["suggestedWindow"];
    auto start = parse_rfc3339(json_text(window, "start"));
    auto end = parse_rfc3339(json_text(window, "end"));
    // Each time is tested twice, once for the parse result and once for the value inside it,
    // before both are unwrapped below.
    if (!start || !end || !*start || !*end) {
      return error("acme: renewal information window unreadable");
    }
    renewal_info info {**start, **end, std::chrono::seconds(0)};
    if (auto retry = parse_retry_after(reply->header("retry-after"), wall_clock::now())) {
      info.retry_after = *retry;
    }
    return info;
  }

  // Asks at least once, even when the deadline has passed, since the time is checked only after a
  // reply. A status that is neither the wanted one nor a final failure means keep waiting.
  outcome<nlohmann::json> acme_client::poll(const std::string &url, const std::string &until, std::chrono::steady_clock::time_point deadline) {
    while (true) {
      auto reply = post(url, "");
      if (!reply) {
        return reply.failure();
      }
      auto status = json_text(reply->json, "status");
      if (status == until) {
        return reply->json;
      }
      if (status == "invalid" || status == "revoked" || status == "deactivated" || status == "expired") {
        std::string detail;
        if (reply->json.contains("error") && reply->json["error"].is_object()) {
          detail = json_text(reply->json["error"], "detail");
        }
        if (reply->json.contains("challenges") && reply->json["challenges"].is_array()) {
          for (const auto &challenge : reply->json["challenges"]) {
            if (challenge.is_object() && challenge.contains("error") && challenge["error"].is_object()) {
              // A challenge's own error replaces the general one, as it tells why the check of the
              // address failed; with several, the last stands.
              detail = json_text(challenge["error"], "detail");
            }
          }
        }
        return error("acme: " + url + " is " + status + (detail.empty() ? "" : ": " + detail));
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return error("acme: " + url + " still " + status + " at the time limit", error_kind::timed_out);
      }
      auto wait = poll_interval;
      if (auto retry = parse_retry_after(reply->retry_after, wall_clock::now()); retry && *retry > std::chrono::seconds(0)) {
        // A Retry-After of 2 waits two seconds and one of 30 waits five. The cap also bounds how
        // far a sleep can run past the deadline.
        wait = std::min<std::chrono::milliseconds>(*retry, std::chrono::seconds(5));
      }
      std::this_thread::sleep_for(wait);
    }
  }

  error acme_client::solve_authorization(const std::string &url, std::chrono::steady_clock::time_point deadline) {
    auto reply = post(url, "");
    if (!reply) {
      return reply.failure();
    }
    const auto &authorization = reply->json;
    // The authority may reuse an earlier proof of the address; then there is no challenge to
    // answer.
    if (json_text(authorization, "status") == "valid") {
      return {};
    }
    std::string domain;
    if (authorization.contains("identifier") && authorization["identifier"].is_object()) {
      domain = json_text(authorization["identifier"], "value");
    }
    const nlohmann::json *chosen = nullptr;
    if (authorization.contains("challenges") && authorization["challenges"].is_array()) {
      for (const auto &challenge : authorization["challenges"]) {
        if (json_text(challenge, "type") == "http-01") {
          chosen = &challenge;
        }
      }
    }
    if (!chosen || !provider_) {
      return error("acme: no HTTP-01 challenge offered for " + domain);
    }
    auto token = json_text(*chosen, "token");
    // The thumbprint of the account key ties the token to this account, and the authority expects
    // exactly this text at the challenge address.
    auto key_authorization = token + "." + signer_.thumbprint();
    // Has to be published before the POST below, because the authority may fetch it as soon as
    // that arrives.
    if (auto failure = provider_->Present(domain, token, key_authorization)) {
      return failure;
    }
    // The empty object tells the authority to begin checking. An empty payload would only read the
    // challenge.
    auto answered = post(json_text(*chosen, "url"), "{}");
    error failure;
    if (!answered) {
      failure = answered.failure();
    }
    else {
      auto settled = poll(url, "valid", deadline);
      if (!settled) {
        failure = settled.failure();
      }
    }
    // Reached whether the check succeeded or failed, so the token does not stay published; the
    // outcome of the check is held in failure until then.
    provider_->CleanUp(domain, token, key_authorization);
    return failure;
  }

  outcome<issued_certificate> acme_client::obtain(const certificate_order &order) {
    if (auto failure = load_directory()) {
      return failure;
    }
    // One deadline for the whole order: the authorizations and both waits below draw on the same
    // allowance, so a slow challenge leaves less time for issuing.
    auto deadline = std::chrono::steady_clock::now() + certificate_timeout_;
    nlohmann::ordered_json request;
    request["identifiers"] = nlohmann::json::array({{{"type", "ip"}, {"value", order.ip}}});
    if (!order.profile.empty()) {
      request["profile"] = order.profile;
    }
    if (!order.replaces.empty()) {
      request["replaces"] = order.replaces;
    }
    auto created = post(directory_["newOrder"], compact(request));
    if (!created) {
      return created.failure();
    }
    auto order_url = created->location;
    const auto body = created->json;
    if (order_url.empty() || !body.is_object()) {
      return error("acme: new order gave no order URL");
    }
    if (body.contains("authorizations") && body["authorizations"].is_array()) {
      // Settled one after the other, and the first failure ends the order.
      for (const auto &authorization : body["authorizations"]) {
        if (!authorization.is_string()) {
          continue;
        }
        if (auto failure = solve_authorization(authorization.get<std::string>(), deadline)) {
          return failure;
        }
      }
    }
    // The authority accepts the signing request only once the order is ready, which can lag behind
    // the last authorization.
    auto ready = poll(order_url, "ready", deadline);
    if (!ready) {
      return ready.failure();
    }
    // Each certificate gets a new key, separate from the account key held by the signer. If a
    // later step fails, the key is dropped with it.
    std::unique_ptr<EVP_PKEY, pkey_free> key(EVP_EC_gen("P-256"));
    if (!key) {
      return error("certificate key generation failed");
    }
    auto csr = make_csr(key.get(), order.ip);
    if (!csr) {
      return csr.failure();
    }
    nlohmann::ordered_json finalize;
    finalize["csr"] = base64_url(*csr);
    auto finalized = post(json_text(*ready, "finalize"), compact(finalize));
    if (!finalized) {
      return finalized.failure();
    }
    auto valid = poll(order_url, "valid", deadline);
    if (!valid) {
      return valid.failure();
    }
    auto certificate_url = json_text(*valid, "certificate");
    if (certificate_url.empty()) {
      return error("acme: valid order without a certificate URL");
    }
    // The certificate is fetched with a signed request as well, and the Accept header asks for the
    // PEM chain form.
    auto downloaded = post(certificate_url, "", false, "application/pem-certificate-chain");
    if (!downloaded) {
      return downloaded.failure();
    }
    auto chain = downloaded->body;
    if (!order.bundle) {
      auto blocks = pem_blocks(chain);
      // The leaf comes first, so the first block is the certificate without its issuers. Text in
      // which no block is found is passed on unchanged.
      chain = blocks.empty() ? chain : blocks.front().text;
    }
    return issued_certificate {chain, key_pem(key.get())};
  }

}  // namespace quillmere
