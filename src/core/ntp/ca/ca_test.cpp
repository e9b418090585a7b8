#include "core/ntp/ca/ca.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <memory>

#include "core/component/tls/certs.h"
#include "core/component/tls/testpki_test.h"
#include "testing/temp_dir.h"

namespace torvane::ca::ca_test {
namespace {

// Whether the leaf (PEM) verifies against the roots.
bool Verifies(const std::shared_ptr<const tls::RootStore>& roots, const std::string& pem) {
  if (!roots) return false;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  const bool ok = leaf && ctx && X509_STORE_CTX_init(ctx, roots->Get(), leaf, nullptr) == 1 &&
                  X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_free(leaf);
  return ok;
}

// In a process of its own, whose bundle is the file SSL_CERT_FILE names: 0 when the roots built
// after the file changed (and a new set of custom certificates was made) are still those of the
// file as it was first read.
int BundleReadOnce() {
  tls::testpki::PKI first, second;
  const auto first_leaf = first.Leaf(tls::testpki::KeyType::ECDSA256);
  const auto second_leaf = second.Leaf(tls::testpki::KeyType::ECDSA256);
  torvane::testing::TempDir dir("ca");
  const std::string bundle = dir.Write("bundle.pem", first.CAPem());
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  setenv("SSL_CERT_DIR", dir.Path().c_str(), 1);
  ResetCertificate();
  bool ok = Verifies(EngineRoots(), first_leaf.cert) && !Verifies(EngineRoots(), second_leaf.cert);
  dir.Write("bundle.pem", second.CAPem());
  ResetCertificate();
  ok = ok && Verifies(EngineRoots(), first_leaf.cert) && !Verifies(EngineRoots(), second_leaf.cert);
  return ok ? 0 : 1;
}

// The system's bundle is read once per process: a change of the custom certificates (every
// configuration applied makes one) builds the next store from the certificates read then,
// instead of reading and parsing the whole bundle again on the way of the next handshake, which
// on a loaded machine held up the first DNS-over-TLS exchange for seconds.
TEST(Ca, TheSystemBundleIsReadOncePerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(BundleReadOnce()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace torvane::ca::ca_test
