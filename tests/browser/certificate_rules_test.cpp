// The certificate job's rules without an authority: configuration checks,
// strict state files, the state directory's lock and privacy, the renewal
// schedule and back-off arithmetic, and the HTTP-01 answers.
#include "certificates/certificate_job.h"
#include "certificates/http01_challenge.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;

namespace {

  class state_root {
  public:
    state_root() {
      char pattern[] = "/tmp/gateway-certificates-XXXXXX";
      path_ = ::mkdtemp(pattern);
    }
    ~state_root() { std::filesystem::remove_all(path_); }
    std::string directory(const std::string &name = "production/203.0.113.10") const { return path_ + "/" + name; }

  private:
    std::string path_;
  };

  quillmere::job_environment fixed(quillmere::wall_time now, std::chrono::nanoseconds random_value) {
    return {[now] { return now; }, [random_value](std::chrono::nanoseconds limit) -> quillmere::outcome<std::chrono::nanoseconds> {
              return std::min(random_value, limit - 1ns);
            }};
  }

}  // namespace

TEST(CertificateConfig, ValidateTable) {
  struct config_case {
    quillmere::certificateConfig config;
    std::string failure;
    std::string ip;
    std::string listen;
  };
  const std::string ip_message = "certificate ip must be the Host's static public IPv4 or IPv6 address";
  const std::vector<config_case> cases {
    {{"203.0.113.10", "", true, false, ""}, "", "203.0.113.10", ":80"},
    {{"::ffff:203.0.113.10", "", true, false, ""}, "", "203.0.113.10", ":80"},
    {{"2001:0db8:0000::0001", "", true, false, "127.0.0.1:8080"}, "", "2001:db8::1", "127.0.0.1:8080"},
    {{"fe80::1%eth0", "", true, false, ""}, ip_message, "", ""},
    {{"100.64.0.1", "", true, false, ""}, ip_message, "", ""},
    {{"10.1.2.3", "", true, false, ""}, ip_message, "", ""},
    {{"172.16.0.1", "", true, false, ""}, ip_message, "", ""},
    {{"192.168.1.1", "", true, false, ""}, ip_message, "", ""},
    {{"127.0.0.1", "", true, false, ""}, ip_message, "", ""},
    {{"fd00::1", "", true, false, ""}, ip_message, "", ""},
    {{"169.254.1.1", "", true, false, ""}, ip_message, "", ""},
    {{"224.0.0.1", "", true, false, ""}, ip_message, "", ""},
    {{"255.255.255.255", "", true, false, ""}, ip_message, "", ""},
    {{"0.0.0.0", "", true, false, ""}, ip_message, "", ""},
    {{"gateway.example", "", true, false, ""}, ip_message, "", ""},
    {{"203.0.113.10", "", false, false, ""}, "agree_tos must be true after reviewing the Let's Encrypt Subscriber Agreement", "", ""},
    {{"203.0.113.10", "Admin <a@b.example>", true, false, ""}, "email must be a plain email address", "", ""},
    {{"203.0.113.10", "a@b.example", true, false, ""}, "", "203.0.113.10", ":80"},
    {{"203.0.113.10", "", true, false, ":0"}, "http_listen must specify a TCP address and nonzero port reachable through public TCP 80", "", ""},
    {{"203.0.113.10", "", true, false, "127.0.0.1:"}, "http_listen must specify a TCP address and nonzero port reachable through public TCP 80", "", ""},
    {{"203.0.113.10", "", true, false, ":8080"}, "", "203.0.113.10", ":8080"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.config.IP + " " + c.config.Email + " " + c.config.HTTPListen);
    auto failure = c.config.validate();
    EXPECT_EQ(failure.text(), c.failure);
    if (!failure) {
      EXPECT_EQ(c.config.IP, c.ip);
      EXPECT_EQ(c.config.HTTPListen, c.listen);
    }
  }
}

TEST(CertificateConfig, StrictDecoding) {
  for (auto [text, failure] : std::vector<std::pair<std::string, std::string>> {
         {R"({"ip":"203.0.113.10","agree_tos":true})", ""},
         {"{\"ip\":\"203.0.113.10\",\"agree_tos\":true} \n\t", ""},
         {R"({"ip":"203.0.113.10","agree_to":true})", "json: unknown field \"agree_to\""},
         {R"({"ip":"203.0.113.10"} {"agree_tos":true})", "unexpected trailing JSON data"},
         {R"({"ip":"203.0.113.10"} x)", "unexpected trailing JSON data"},
         {R"({"ip":1})", "json: cannot unmarshal number into Go struct field certificateConfig.ip of type string"},
         {R"({"agree_tos":"yes"})", "json: cannot unmarshal string into Go struct field certificateConfig.agree_tos of type bool"},
         {"1E132000", "number overflow parsing '1E132000'"},
       }) {
    SCOPED_TRACE(text);
    quillmere::certificateConfig config;
    EXPECT_EQ(quillmere::decodeCertificateJSON(text, config).text(), failure);
  }
}

// Every member type of the state file, nested ones included, refused with
// the text the saved-state error shows the operator.
TEST(CertificateState, StrictDecoding) {
  for (auto [text, failure] : std::vector<std::pair<std::string, std::string>> {
         {"null", ""},
         {R"({"Version":1,"IP":null,"registration":null,"failures":2})", ""},
         {"[]", "json: cannot unmarshal array into Go value of type certificateState"},
         {R"({"ip":1,"extra":true})", "json: unknown field \"extra\""},
         {R"({"version":"1"})", "json: cannot unmarshal string into Go struct field version of type int"},
         {R"({"version":1.5})", "json: cannot unmarshal number into Go struct field version of type int"},
         {R"({"directory":false})", "json: cannot unmarshal boolean into Go struct field directory of type string"},
         {R"({"account_key":7})", "json: cannot unmarshal number into Go struct field account_key of type []uint8"},
         {R"({"account_key":"%%%"})", "illegal base64 data in account_key"},
         {R"({"failures":-1})", "json: cannot unmarshal number into Go struct field failures of type uint"},
         {R"({"renew_at":5})", "json: cannot unmarshal number into Go struct field renew_at of type time.Time"},
         {R"({"next_attempt":"soon"})", "parsing time \"soon\" as RFC 3339 failed"},
         {R"({"registration":[]})", "json: cannot unmarshal array into Go struct field registration of type registration.Resource"},
         {R"({"registration":{"uri":1}})", "json: cannot unmarshal number into Go struct field registration.uri of type string"},
         {R"({"registration":{"uri":"u","other":1}})", "json: unknown field \"other\""},
         {R"({"registration":{"body":"x"}})", "json: cannot unmarshal string into Go struct field registration.body of type acme.Account"},
         {R"({"registration":{"body":{"Status":3}}})",
          "json: cannot unmarshal number into Go struct field registration.body.status of type string"},
         {R"({"registration":{"body":{"contact":"a"}}})",
          "json: cannot unmarshal string into Go struct field registration.body.contact of type []string"},
         {R"({"registration":{"body":{"contact":["a",1]}}})",
          "json: cannot unmarshal number into Go struct field registration.body.contact of type string"},
         {R"({"registration":{"body":{"onlyReturnExisting":"no"}}})",
          "json: cannot unmarshal string into Go struct field registration.body.onlyReturnExisting of type bool"},
         {R"({"registration":{"body":{"nonce":1}}})", "json: unknown field \"nonce\""},
       }) {
    SCOPED_TRACE(text);
    quillmere::certificateState decoded;
    EXPECT_EQ(quillmere::decode_state(text, decoded).text(), failure);
  }
}

// Members are matched ignoring case, null leaves what was there, and a
// registration is read over the one already held.
TEST(CertificateState, DecodingKeepsWhatNullLeaves) {
  quillmere::certificateState state;
  state.IP = "203.0.113.10";
  state.Registration = quillmere::acme_registration {{"valid", {"mailto:a@b.example"}, true, "", false, nullptr}, "https://acme.example/acct/1"};
  ASSERT_FALSE(quillmere::decode_state(
    R"({"IP":null,"Failures":4,"registration":{"URI":"https://acme.example/acct/2","body":{"contact":null,"externalAccountBinding":{"k":1}}}})",
    state));
  EXPECT_EQ(state.IP, "203.0.113.10");
  EXPECT_EQ(state.Failures, 4u);
  ASSERT_TRUE(state.Registration);
  EXPECT_EQ(state.Registration->uri, "https://acme.example/acct/2");
  EXPECT_EQ(state.Registration->body.status, "valid");
  EXPECT_EQ(state.Registration->body.contact, std::vector<std::string> {"mailto:a@b.example"});
  EXPECT_EQ(state.Registration->body.externalAccountBinding, nlohmann::json::parse(R"({"k":1})"));
  ASSERT_FALSE(quillmere::decode_state(R"({"registration":null})", state));
  EXPECT_FALSE(state.Registration);
}

TEST(CertificateState, OpenCreatesLocksAndRefuses) {
  state_root root;
  auto dir = root.directory();
  const std::string url = "https://acme.example/directory";
  {
    auto opened = quillmere::openCertificateState(dir, "203.0.113.10", url);
    ASSERT_TRUE(opened) << opened.failure().text();
    struct stat status {};
    ::stat(dir.c_str(), &status);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(dir + "/account.json"));
    EXPECT_EQ(std::filesystem::status(dir + "/lock").permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto second = quillmere::openCertificateState(dir, "203.0.113.10", url);
    EXPECT_EQ(second.failure().text(), "another certificate job holds the state lock: resource temporarily unavailable");
  }
  auto reopened = quillmere::openCertificateState(dir, "203.0.113.10", url);
  ASSERT_TRUE(reopened);
  auto key = reopened->state.AccountKey;
  reopened = quillmere::openCertificateState(dir + "-other", "203.0.113.10", url);

  EXPECT_EQ(quillmere::openCertificateState(dir, "203.0.113.11", url).failure().text(), "ACME state identity/environment mismatch");
  EXPECT_EQ(quillmere::openCertificateState(dir, "203.0.113.10", "https://staging.example/directory").failure().text(),
            "ACME state identity/environment mismatch");

  auto again = quillmere::openCertificateState(dir, "203.0.113.10", url);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state.AccountKey, key) << "the account key is never regenerated";
}

TEST(CertificateState, DamagedOrMissingStateAsksForTheBackup) {
  state_root root;
  auto dir = root.directory();
  const std::string url = "https://acme.example/directory";
  ASSERT_TRUE(quillmere::openCertificateState(dir, "203.0.113.10", url));

  std::ofstream(dir + "/account.json") << R"({"version":1,"ip":"203.0.113.10","surprise":true})";
  EXPECT_EQ(quillmere::openCertificateState(dir, "203.0.113.10", url).failure().text(),
            "invalid saved ACME state (restore backup; do not regenerate account): json: unknown field \"surprise\"");
  std::ofstream(dir + "/account.json") << R"({"version":1,"ip":"203.0.113.10","directory":")" + url + R"(","account_key":"bm90IGEga2V5"})";
  EXPECT_EQ(quillmere::openCertificateState(dir, "203.0.113.10", url).failure().text(), "saved ACME account key is invalid; restore backup");

  std::filesystem::remove(dir + "/account.json");
  std::ofstream(dir + "/tls.pem") << "kept";
  EXPECT_EQ(quillmere::openCertificateState(dir, "203.0.113.10", url).failure().text(),
            "certificate exists without account state; restore its account backup");

  auto open_dir = root.directory("production/open");
  std::filesystem::create_directories(open_dir);
  ::chmod(open_dir.c_str(), 0750);
  EXPECT_EQ(quillmere::openCertificateState(open_dir, "203.0.113.10", url).failure().text(),
            "certificate state directory must be private (0700) and not a symlink");
  struct stat status {};
  ::stat(open_dir.c_str(), &status);
  EXPECT_EQ(status.st_mode & 0777, 0750u) << "never repaired";
}

TEST(CertificateState, RoundTripAndAtomicWrites) {
  state_root root;
  auto dir = root.directory();
  std::filesystem::create_directories(dir);
  quillmere::certificateState state;
  state.IP = "2001:db8::1";
  state.Directory = "https://acme.example/directory";
  state.AccountKey = "-----BEGIN EC PRIVATE KEY-----\n";
  state.Registration = quillmere::acme_registration {{"valid", {"mailto:a@b.example"}, true, "", false, nullptr}, "https://acme.example/acct/1"};
  state.RenewAt = quillmere::wall_time(std::chrono::seconds(1800000000) + 250ms);
  state.Failures = 3;
  auto text = state.json();
  EXPECT_NE(text.find("\n  \"version\": 1,\n  \"ip\": \"2001:db8::1\""), std::string::npos);
  EXPECT_NE(text.find(R"("window_start": "0001-01-01T00:00:00Z")"), std::string::npos);
  EXPECT_EQ(text.find("certificate_sha"), std::string::npos) << "empty digest is left out";
  EXPECT_EQ(text.back(), '}');

  quillmere::certificateState decoded;
  ASSERT_FALSE(quillmere::decode_state(text, decoded));
  EXPECT_EQ(decoded.json(), text);

  ASSERT_FALSE(quillmere::saveCertificateState(dir, state));
  ASSERT_FALSE(quillmere::saveCertificateState(dir, state));
  std::size_t files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    ++files;
    EXPECT_EQ(entry.path().filename(), "account.json") << "no temporary file is left behind";
  }
  EXPECT_EQ(files, 1u);
  EXPECT_TRUE(quillmere::atomicCertificateFile(dir + "/missing/tls.pem", "x"));
}

TEST(RenewalSchedule, FallbackAndDeadline) {
  quillmere::wall_time start(std::chrono::seconds(1800000000));
  EXPECT_EQ(quillmere::fallbackRenewal(start, start + 160h), start + 80h);
  EXPECT_EQ(quillmere::renewalDeadline(start, start + 160h), start + 136h);
  EXPECT_EQ(quillmere::renewalDeadline(start, start + 3h), start + 2h);
}

TEST(RenewalSchedule, RenewalInformationWindows) {
  quillmere::wall_time issued(std::chrono::seconds(1800000000));
  auto expires = issued + 160h;
  auto now = issued + 10h;
  quillmere::certificateState state;

  // A window beyond the deadline: the random point is clamped to it.
  quillmere::renewal_info late {issued + 140h, issued + 150h, 0s};
  ASSERT_FALSE(quillmere::applyRenewalInfo(state, issued, expires, late, now, fixed(now, 5h)));
  EXPECT_EQ(*state.RenewAt, issued + 136h);
  EXPECT_EQ(*state.NextARI, now + 6h) << "no Retry-After means six hours";

  // The same window again keeps the point chosen before.
  quillmere::renewal_info window {issued + 90h, issued + 100h, 10min};
  ASSERT_FALSE(quillmere::applyRenewalInfo(state, issued, expires, window, now, fixed(now, 3h)));
  EXPECT_EQ(*state.RenewAt, issued + 93h);
  ASSERT_FALSE(quillmere::applyRenewalInfo(state, issued, expires, window, now, fixed(now, 7h)));
  EXPECT_EQ(*state.RenewAt, issued + 93h);
  EXPECT_EQ(*state.NextARI, now + 1h) << "a short Retry-After still waits an hour";

  quillmere::renewal_info retry_later {issued + 90h, issued + 100h, 8h};
  ASSERT_FALSE(quillmere::applyRenewalInfo(state, issued, expires, retry_later, now, fixed(now, 0s)));
  EXPECT_EQ(*state.NextARI, now + 8h);

  auto before = state.json();
  quillmere::renewal_info inverted {issued + 100h, issued + 90h, 0s};
  EXPECT_EQ(quillmere::applyRenewalInfo(state, issued, expires, inverted, now, fixed(now, 0s)).text(), "ACME renewal window is invalid");
  EXPECT_EQ(state.json(), before);
}

TEST(RenewalSchedule, BackoffAndRateLimits) {
  quillmere::wall_time now(std::chrono::seconds(1800000000));
  quillmere::certificateState state;
  const std::vector<std::chrono::hours> delays {1h, 2h, 4h, 6h, 6h};
  for (std::size_t run = 0; run < delays.size(); ++run) {
    SCOPED_TRACE(run);
    ASSERT_FALSE(quillmere::reserve_backoff(state, now, fixed(now, 7min)));
    EXPECT_EQ(state.Failures, std::min<std::uint64_t>(run + 1, 4));
    EXPECT_EQ(*state.NextAttempt, now + delays[run] + 7min);
  }
  auto jitter_limit = fixed(now, 24h);
  ASSERT_FALSE(quillmere::reserve_backoff(state, now, jitter_limit));
  EXPECT_LT(*state.NextAttempt, now + 6h + 10min) << "jitter stays under ten minutes";

  quillmere::certificateState limited;
  ASSERT_FALSE(quillmere::reserve_backoff(limited, now, fixed(now, 0s)));
  quillmere::finish_attempt(limited, quillmere::error("acme: refused").with_retry_after("43200"), now);
  EXPECT_EQ(*limited.NextAttempt, now + 12h);
  quillmere::certificateState short_limit;
  ASSERT_FALSE(quillmere::reserve_backoff(short_limit, now, fixed(now, 0s)));
  quillmere::finish_attempt(short_limit, quillmere::error::wrap("job", quillmere::error("acme: refused").with_retry_after("300")), now);
  EXPECT_EQ(*short_limit.NextAttempt, now + 1h) << "a short Retry-After leaves the back-off";
  quillmere::finish_attempt(short_limit, {}, now);
  EXPECT_EQ(short_limit.Failures, 0u);
  EXPECT_FALSE(short_limit.NextAttempt);

  EXPECT_EQ(*quillmere::parse_retry_after("Thu, 01 Jan 2027 00:00:10 GMT", quillmere::wall_time(std::chrono::seconds(1798761600))), 10s);
  EXPECT_FALSE(quillmere::parse_retry_after("soon", now));
}

TEST(Http01Challenge, PresentAndServe) {
  quillmere::ipHTTPChallenge challenge("203.0.113.10");
  EXPECT_EQ(challenge.Present("203.0.113.11", "tok", "a").text(), "HTTP-01 identifier mismatch");
  EXPECT_EQ(challenge.Present("203.0.113.10", "", "a").text(), "invalid HTTP-01 token");
  EXPECT_EQ(challenge.Present("203.0.113.10", "to+k", "a").text(), "invalid HTTP-01 token");
  EXPECT_EQ(challenge.Present("203.0.113.10", std::string(257, 'A'), "a").text(), "invalid HTTP-01 token");
  ASSERT_FALSE(challenge.Present("203.0.113.10", "tok_-1", "tok_-1.print"));
  const std::string path = "/.well-known/acme-challenge/tok_-1";
  struct serve_case {
    std::string method, host, path, query;
    int status;
  };
  for (const auto &c : std::vector<serve_case> {
         {"GET", "203.0.113.10", path, "", 200},
         {"GET", "203.0.113.10:80", path, "", 200},
         {"GET", "[::ffff:203.0.113.10]:80", path, "", 200},
         {"GET", "203.0.113.11", path, "", 404},
         {"GET", "gateway.example", path, "", 404},
         {"HEAD", "203.0.113.10", path, "", 404},
         {"GET", "203.0.113.10", path, "x=1", 404},
         {"GET", "203.0.113.10", "/.well-known/acme-challenge/other", "", 404},
       }) {
    SCOPED_TRACE(c.method + " " + c.host + " " + c.path + "?" + c.query);
    auto answer = challenge.ServeHTTP(c.method, c.host, c.path, c.query);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, "tok_-1.print");
      EXPECT_EQ(answer.content_type, "text/plain");
    }
    else {
      EXPECT_EQ(answer.body, "404 page not found\n");
    }
  }
  challenge.CleanUp("203.0.113.10", "tok_-1", "");
  EXPECT_EQ(challenge.ServeHTTP("GET", "203.0.113.10", path, "").status, 404);
}
