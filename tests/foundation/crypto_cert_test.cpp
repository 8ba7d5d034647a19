#include "foundation/crypto_cert.h"
#include "foundation/crypto_identity.h"

#include <gtest/gtest.h>

#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <ctime>

using crypto::pkey_t;
using crypto::x509_t;

namespace {

  constexpr long day = 86400;

  pkey_t make_key(int bits) {
    return pkey_t {EVP_RSA_gen(static_cast<unsigned>(bits))};
  }

  // Keys are slow to make under the sanitizers; the tests share a few.
  EVP_PKEY *shared_key(int index) {
    static pkey_t keys[] = {make_key(1024), make_key(1024), make_key(1024), make_key(1024)};
    return keys[index].get();
  }

  void add_extension(X509 *certificate, X509 *issuer, int nid, const char *value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    ASSERT_NE(extension, nullptr);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }

  struct cert_recipe {
    const char *subject;
    EVP_PKEY *key;
    X509 *issuer = nullptr;  // none: self-signed
    EVP_PKEY *issuer_key = nullptr;
    long not_before = -day;
    long not_after = 30 * day;
    bool ca = false;
  };

  x509_t make_cert(const cert_recipe &recipe) {
    x509_t certificate {X509_new()};
    X509_set_version(certificate.get(), X509_VERSION_3);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), recipe.not_before);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), recipe.not_after);
    X509_set_pubkey(certificate.get(), recipe.key);
    X509_NAME *name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(recipe.subject), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), recipe.issuer ? X509_get_subject_name(recipe.issuer) : name);
    if (recipe.ca) {
      add_extension(certificate.get(), recipe.issuer ? recipe.issuer : certificate.get(), NID_basic_constraints,
                    "critical,CA:TRUE");
      add_extension(certificate.get(), recipe.issuer ? recipe.issuer : certificate.get(), NID_key_usage,
                    "critical,keyCertSign,cRLSign,digitalSignature");
    }
    X509_sign(certificate.get(), recipe.issuer_key ? recipe.issuer_key : recipe.key, EVP_sha256());
    return certificate;
  }

  x509_t copy_of(X509 *certificate) {
    X509_up_ref(certificate);
    return x509_t {certificate};
  }

  std::string error_text(int code) {
    return X509_verify_cert_error_string(code);
  }

}  // namespace

TEST(PairedCertStore, EmptyStoreRejectsEverythingAndSaysWhy) {
  const std::string nobody_paired = "no device is paired, so no certificate can verify";
  crypto::paired_cert_store store;
  auto a = make_cert({"client A", shared_key(0)});
  const char *verdict = store.verify(a.get());
  ASSERT_NE(verdict, nullptr);
  EXPECT_EQ(verdict, nobody_paired);

  store.add(copy_of(a.get()));
  ASSERT_EQ(store.verify(a.get()), nullptr);
  store.clear();
  verdict = store.verify(a.get());
  ASSERT_NE(verdict, nullptr);
  EXPECT_EQ(verdict, nobody_paired) << "emptied again";
}

TEST(PairedCertStore, StoredCertificateVerifiesInsideOrOutsideItsValidity) {
  struct {
    const char *name;
    long not_before, not_after;
  } cases[] = {
    {"valid", -day, 30 * day},
    {"expired", -30 * day, -day},
    {"not yet valid", day, 30 * day},
  };
  for (const auto &c : cases) {
    crypto::paired_cert_store store;
    auto a = make_cert({"client A", shared_key(0), nullptr, nullptr, c.not_before, c.not_after});
    store.add(copy_of(a.get()));
    EXPECT_EQ(store.verify(a.get()), nullptr) << c.name;
  }
}

TEST(PairedCertStore, TriesEveryEntryInOrder) {
  auto a = make_cert({"client A", shared_key(0)});
  auto b = make_cert({"client B", shared_key(1)});
  auto c = make_cert({"client C", shared_key(2)});

  crypto::paired_cert_store store;
  store.add(copy_of(a.get()));
  store.add(copy_of(c.get()));
  const char *verdict = store.verify(b.get());
  ASSERT_NE(verdict, nullptr);
  EXPECT_EQ(verdict, error_text(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT));

  store.add(copy_of(b.get()));
  EXPECT_EQ(store.verify(b.get()), nullptr);
  EXPECT_EQ(store.verify(c.get()), nullptr);

  store.clear();
  EXPECT_NE(store.verify(a.get()), nullptr);
}

TEST(PairedCertStore, ClientsSharingOneSubjectNameAreToldApartByKey) {
  // Streaming clients commonly all use the same common name.
  auto first = make_cert({"Veltrane Native Client", shared_key(0)});
  auto second = make_cert({"Veltrane Native Client", shared_key(1)});

  crypto::paired_cert_store store;
  store.add(copy_of(first.get()));
  EXPECT_NE(store.verify(second.get()), nullptr);

  store.add(copy_of(second.get()));
  EXPECT_EQ(store.verify(second.get()), nullptr);
  EXPECT_EQ(store.verify(first.get()), nullptr);
}

TEST(PairedCertStore, RefusesCertificatesIssuedByAnUnknownCa) {
  auto paired = make_cert({"client A", shared_key(0)});
  auto rogue_ca = make_cert({"Throwaway CA", shared_key(2), nullptr, nullptr, -day, 30 * day, true});

  struct {
    const char *name;
    x509_t leaf;
  } cases[] = {
    {"leaf of an unknown CA",
     make_cert({"client A", shared_key(3), rogue_ca.get(), shared_key(2)})},
    {"expired leaf of an unknown CA",
     make_cert({"client A", shared_key(3), rogue_ca.get(), shared_key(2), -30 * day, -day})},
    // Names the paired certificate as its issuer but is signed by another key.
    {"leaf with a forged issuer name",
     make_cert({"client X", shared_key(3), paired.get(), shared_key(2)})},
  };

  crypto::paired_cert_store store;
  store.add(copy_of(paired.get()));
  for (const auto &c : cases) {
    EXPECT_NE(store.verify(c.leaf.get()), nullptr) << c.name;
  }

  // The CA's own certificate is no paired certificate either.
  EXPECT_NE(store.verify(rogue_ca.get()), nullptr);
}

TEST(PairedCertStore, LeafOfAPairedCaVerifiesWhereverItsEntryStands) {
  auto paired = make_cert({"client A", shared_key(0)});
  auto ca = make_cert({"Paired CA", shared_key(2), nullptr, nullptr, -day, 30 * day, true});
  auto leaf = make_cert({"client L", shared_key(3), ca.get(), shared_key(2)});

  crypto::paired_cert_store store;
  store.add(copy_of(paired.get()));
  store.add(copy_of(ca.get()));
  EXPECT_EQ(store.verify(leaf.get()), nullptr);
}

TEST(Pem, ReadersRefuseTheWrongKindAndRoundTrip) {
  auto certificate = make_cert({"client A", shared_key(0)});
  const auto cert_pem = crypto::x509_to_pem(certificate.get());
  const auto key_pem = crypto::private_key_to_pem(shared_key(0));
  EXPECT_NE(key_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  EXPECT_EQ(crypto::x509_from_pem(""), nullptr);
  EXPECT_EQ(crypto::x509_from_pem("not a certificate"), nullptr);
  EXPECT_EQ(crypto::x509_from_pem(key_pem), nullptr);
  EXPECT_EQ(crypto::private_key_from_pem(cert_pem), nullptr);

  auto back = crypto::x509_from_pem(cert_pem);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(X509_cmp(back.get(), certificate.get()), 0);
  auto key = crypto::private_key_from_pem(key_pem);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), shared_key(0)), 1);
}

TEST(Signatures, Sha256SignAndVerifyWithTheCertificateKey) {
  auto key = make_key(2048);
  auto certificate = make_cert({"signer", key.get()});
  EXPECT_EQ(crypto::certificate_signature(certificate.get()).size(), 256u);

  const std::string data = "server challenge and secret";
  auto signature = crypto::sign_sha256(key.get(), data);
  ASSERT_EQ(signature.size(), 256u);
  const std::string_view signature_text(reinterpret_cast<const char *>(signature.data()), signature.size());
  EXPECT_TRUE(crypto::verify_sha256(certificate.get(), data, signature_text));

  auto changed = data;
  changed[3] ^= 0x01;
  EXPECT_FALSE(crypto::verify_sha256(certificate.get(), changed, signature_text));
  auto other = make_cert({"other", shared_key(1)});
  EXPECT_FALSE(crypto::verify_sha256(other.get(), data, signature_text));
  EXPECT_FALSE(crypto::verify_sha256(certificate.get(), data, signature_text.substr(1)));
}

TEST(SelfSignedIdentity, HasTheFixedShapeWhenParsedBack) {
  const std::time_t before = std::time(nullptr);
  auto identity = crypto::create_self_signed_identity("Veltrane Ruvazazavi Host", 2048);
  ASSERT_TRUE(identity);
  auto certificate = crypto::x509_from_pem(identity->certificate_pem);
  auto key = crypto::private_key_from_pem(identity->private_key_pem);
  ASSERT_NE(certificate, nullptr);
  ASSERT_NE(key, nullptr);

  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(certificate.get(), key.get()), 1);
  EXPECT_EQ(X509_get_signature_nid(certificate.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_get_version(certificate.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_ext_count(certificate.get()), 0);

  for (X509_NAME *name : {X509_get_subject_name(certificate.get()), X509_get_issuer_name(certificate.get())}) {
    ASSERT_EQ(X509_NAME_entry_count(name), 1);
    X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
    const ASN1_STRING *value = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                          static_cast<std::size_t>(ASN1_STRING_length(value))),
              "Veltrane Ruvazazavi Host");
  }

  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()),
                           X509_get0_notAfter(certificate.get())), 1);
  EXPECT_EQ(days * 86400L + seconds, 630720000L);
  std::tm not_before {};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(certificate.get()), &not_before), 1);
  const std::time_t start = timegm(&not_before);
  EXPECT_GE(start, before - 1);
  EXPECT_LE(start, std::time(nullptr) + 1);

  crypto::bignum_t serial {ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate.get()), nullptr)};
  ASSERT_NE(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_LE(BN_num_bits(serial.get()), 159);

  auto second = crypto::create_self_signed_identity("Veltrane Ruvazazavi Host", 2048);
  ASSERT_TRUE(second);
  EXPECT_NE(second->private_key_pem, identity->private_key_pem);
}

TEST(SelfSignedIdentity, FailedKeyGenerationGivesNoIdentity) {
  EXPECT_FALSE(crypto::create_self_signed_identity("host", 64));
}
