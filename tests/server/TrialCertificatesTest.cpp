// Certificates for trials verify as a client verifies a server: against the
// authority written beside them, for the name they were made for and no
// other; the key is the certificate's. The command writes them once, and an
// independent tool (openssl) accepts what it wrote.
#include "TrialCertificates.h"
#include "RunTool.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

// The BIO reads the caller's bytes in place, and the certificate parsed from them stands on its
// own afterwards. Text that holds no certificate gives a null pointer.
std::unique_ptr<X509, decltype(&X509_free)> Certificate(const QByteArray& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())), BIO_free);
    return {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free};
}

// The verification's result for the server certificate, checked for name as a client checks it.
int Verify(const TTrialCertificates& made, const QByteArray& name) {
    const auto authority = Certificate(made.AuthorityPem);
    const auto server = Certificate(made.CertificatePem);
    // Unreadable input gives -1, which is neither X509_V_OK nor one of the mismatch codes the
    // tests expect.
    if (!authority || !server)
        return -1;
    // The store starts empty, without the system's authorities, so only the given one can vouch
    // for the server. It takes its own reference to the certificate, and the pointer above still
    // releases its own.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> trusted(X509_STORE_new(), X509_STORE_free);
    X509_STORE_add_cert(trusted.get(), authority.get());
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    // No intermediate certificates are passed, so the server's must chain directly to the
    // authority. The context is declared after the store and is therefore freed before it.
    X509_STORE_CTX_init(context.get(), trusted.get(), server.get(), nullptr);
    // The parameters belong to the context and must not be freed here.
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_SSL_SERVER);
    if (X509_VERIFY_PARAM_set1_ip_asc(parameters, name.constData()) != 1)
        X509_VERIFY_PARAM_set1_host(parameters, name.constData(), size_t(name.size()));
    return X509_verify_cert(context.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context.get());
}

TEST(TrialCertificates, VerifyForTheirNameAndNoOther) {
    struct Case {
        const char* madeFor;
        const char* checkedAs;
        int expected;
    };
    const Case cases[] = {
        {"node.example", "node.example", X509_V_OK},
        {"node.example", "NODE.example", X509_V_OK}, // names compare ignoring case
        {"node.example", "other.example", X509_V_ERR_HOSTNAME_MISMATCH},
        {"node.example", "sub.node.example", X509_V_ERR_HOSTNAME_MISMATCH},
        {"127.0.0.1", "127.0.0.1", X509_V_OK},
        {"127.0.0.1", "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"::1", "::1", X509_V_OK},
        {"localhost", "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH}, // a name does not stand for its address
    };
    for (const Case& c : cases) {
        const TTrialCertificates made = MakeTrialCertificates(c.madeFor, 30);
        EXPECT_EQ(Verify(made, c.checkedAs), c.expected) << c.madeFor << " checked as " << c.checkedAs;
    }
}

TEST(TrialCertificates, TheKeyIsTheCertificatesAndEachSetHasItsOwnAuthority) {
    // Both sets are made for the same name, so what tells them apart below is their keys and
    // authorities, not the name.
    const TTrialCertificates first = MakeTrialCertificates("node.example", 30);
    const TTrialCertificates second = MakeTrialCertificates("node.example", 30);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(first.KeyPem.constData(), int(first.KeyPem.size())),
                                                  BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(Certificate(first.CertificatePem).get(), key.get()), 1);
    EXPECT_EQ(X509_check_private_key(Certificate(second.CertificatePem).get(), key.get()), 0);
    // A server certificate of one set is not trusted by the other set's authority.
    const TTrialCertificates mixed{second.AuthorityPem, first.CertificatePem, first.KeyPem};
    // The name fits here, so a refusal can only come from the authority, which did not sign this
    // certificate.
    EXPECT_NE(Verify(mixed, "node.example"), X509_V_OK);
    // The authority signs servers only: it is no server certificate itself.
    const TTrialCertificates selfServed{first.AuthorityPem, first.AuthorityPem, first.KeyPem};
    // The authority is in the store as trusted, so it has to be turned down for its purpose or its
    // name.
    EXPECT_NE(Verify(selfServed, "node.example"), X509_V_OK);
}

TEST(TrialCertificates, NamesThatAreNoOneHostAreRefused) {
    for (const char* name : {"", "a.example,b.example", "a.example b.example"})
        EXPECT_THROW(MakeTrialCertificates(name, 30), std::runtime_error) << '"' << name << '"';
}

TEST(TrialCertificates, TheCommandWritesThemOnceAndOpensslAcceptsThem) {
    QTemporaryDir dir;
    // The directory does not exist yet; the command has to create it.
    const QString out = dir.filePath("tls");
    const QByteArray printed = RunTool(FD_SERVER_PATH, {"tls-selfsigned", "--out", out, "--name", "localhost"});
    EXPECT_TRUE(printed.contains("server.key")) << printed.constData();
    // The mask leaves just the read bits of group and others, and 0 means that neither is set.
    EXPECT_EQ(QFileInfo(out + "/server.key").permissions() & (QFile::ReadGroup | QFile::ReadOther), 0)
        << "the key is its owner's alone";

    // The same process object runs openssl twice, so the first run must have finished before the
    // second is started.
    QProcess openssl;
    openssl.start("openssl", {"verify", "-CAfile", out + "/ca.pem", "-verify_hostname", "localhost", "-purpose",
                              "sslserver", out + "/server.pem"});
    ASSERT_TRUE(openssl.waitForFinished(30000)) << "openssl did not run";
    EXPECT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().constData();
    // Authority and certificate are the ones just accepted, so the other host name is what makes
    // this run fail.
    openssl.start("openssl",
                  {"verify", "-CAfile", out + "/ca.pem", "-verify_hostname", "elsewhere.example", out + "/server.pem"});
    ASSERT_TRUE(openssl.waitForFinished(30000));
    EXPECT_NE(openssl.exitCode(), 0) << "a certificate for another name was accepted";

    QFile certificate(out + "/server.pem");
    ASSERT_TRUE(certificate.open(QIODevice::ReadOnly));
    const QByteArray before = certificate.readAll();
    RunTool(FD_SERVER_PATH, {"tls-selfsigned", "--out", out, "--name", "localhost"}, 1);
    // The first read left the position at the end of the file; without going back, the second
    // would return nothing.
    certificate.seek(0);
    EXPECT_EQ(certificate.readAll(), before) << "existing certificates are never overwritten";
    // A new directory is used so that the files written above cannot be the reason for the
    // refusal; what remains is the term of 0 days.
    RunTool(FD_SERVER_PATH, {"tls-selfsigned", "--out", dir.filePath("other"), "--name", "localhost", "--days", "0"},
            1);
}

} // namespace
