/*
 * Makes a throwaway certificate authority and one server certificate signed by it, and writes them
 * out as PEM files. MakeTrialCertificates works in memory: each certificate is built by
 * NewCertificate, given its extensions, and signed last, since the signature covers everything set
 * before. The command checks its options and the target paths, then writes the files. OpenSSL
 * objects are held by owning pointers and failures become exceptions through Check, so an early
 * exit frees what was made.
 */
#include "TrialCertificates.h"

#include "OwnFiles.h"
#include "ServerConfig.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace {

// Issued a few minutes back, so that a clock slightly behind the server's takes them at once.
constexpr long kBackdateSeconds = 300;

// The free function is a template argument, so the deleter has no state and needs no constructor
// argument.
template <typename T, void (*Free)(T*)> struct TFree {
    void operator()(T* object) const { Free(object); }
};
using TKey = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY, EVP_PKEY_free>>;
using TCertificate = std::unique_ptr<X509, TFree<X509, X509_free>>;
using TBio = std::unique_ptr<BIO, TFree<BIO, BIO_free_all>>;

// Reports the oldest error in OpenSSL's queue for this thread, then empties the queue so that a
// later failure does not show a stale reason.
[[noreturn]] void Fail(const char* what) {
    char reason[256] = "no reason given";
    if (const unsigned long code = ERR_get_error())
        ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    throw std::runtime_error(std::string("cannot make the trial certificates: ") + what + ": " + reason);
}

void Check(bool ok, const char* what) {
    if (!ok)
        Fail(what);
}

TKey NewKey() {
    TKey key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "a key");
    return key;
}

// Parses value in OpenSSL's configuration syntax. The context supplies the two certificates that
// key identifiers are derived from; for a self-signed certificate both are the same object.
void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    Check(extension != nullptr, OBJ_nid2sn(nid));
    // X509_add_ext stores a copy, so the extension is freed here either way, and before Check,
    // which may throw.
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    Check(added, OBJ_nid2sn(nid));
}

// A certificate for key with subject commonName, to be signed by issuer (by itself when null).
TCertificate NewCertificate(EVP_PKEY* key, const QByteArray& commonName, X509* issuer, int days) {
    TCertificate certificate(X509_new());
    Check(certificate && X509_set_version(certificate.get(), X509_VERSION_3) == 1, "a certificate");
    // A random serial keeps certificates of separate runs apart without any stored counter. 127
    // bits leave the top bit of 16 bytes clear, so the number is encoded as positive without an
    // extra byte.
    std::unique_ptr<BIGNUM, TFree<BIGNUM, BN_free>> serial(BN_new());
    Check(serial && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr,
          "a serial number");
    // Both offsets are in seconds from now: 365 days give 31536000, and the backdating comes on
    // top of that span.
    Check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kBackdateSeconds) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(certificate.get()), long(days) * 24 * 3600) != nullptr,
          "the validity");
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    Check(X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>("freightdesk trial"), -1, -1, 0) == 1 &&
              X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(commonName.constData()),
                                         int(commonName.size()), -1, 0) == 1,
          "the subject");
    // A self-signed certificate copies its own subject as issuer, so the subject has to be filled
    // in before this point.
    X509* signer = issuer ? issuer : certificate.get();
    Check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) == 1 &&
              X509_set_pubkey(certificate.get(), key) == 1,
          "the issuer");
    // The order matters: the subject identifier is a hash of the public key set above, and the
    // authority identifier is copied from the signer's subject identifier. When the certificate is
    // its own signer, that one must already be there, as keyid:always fails without it.
    AddExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    AddExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
    return certificate;
}

void Sign(X509* certificate, EVP_PKEY* key) {
    // X509_sign returns the signature's length, not 1, and 0 on failure.
    Check(X509_sign(certificate, key, EVP_sha256()) > 0, "the signature");
}

QByteArray Pem(const std::function<int(BIO*)>& write) {
    TBio bio(BIO_new(BIO_s_mem()));
    Check(bio && write(bio.get()) == 1, "the PEM text");
    char* data = nullptr;
    // The memory belongs to the BIO, so the text is copied into the result before the BIO is
    // freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(length));
}

// What a client compares its server's name with: an address is one, anything else a DNS name.
std::string SubjectAltName(const QByteArray& name) {
    const QHostAddress address(QString::fromUtf8(name));
    return (address.isNull() ? "DNS:" : "IP:") + name.toStdString();
}

} // namespace

TTrialCertificates MakeTrialCertificates(const QByteArray& name, int days) {
    // The name becomes part of a comma-separated extension value, where "a,DNS:b" would certify
    // two names.
    if (name.isEmpty() || name.contains(',') || name.contains(' '))
        throw std::runtime_error("the certificate's name must be one host name or address");
    // This key is not part of the result and is freed on return, so nothing more can be signed by
    // this authority afterwards.
    const TKey authorityKey = NewKey();
    const TCertificate authority = NewCertificate(authorityKey.get(), "freightdesk trial authority", nullptr, days);
    // A path length of 0 lets the authority sign server certificates but no further authority
    // beneath it.
    AddExtension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    AddExtension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    Sign(authority.get(), authorityKey.get());

    const TKey serverKey = NewKey();
    const TCertificate server = NewCertificate(serverKey.get(), name, authority.get(), days);
    AddExtension(server.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(server.get(), authority.get(), NID_key_usage, "critical,digitalSignature");
    AddExtension(server.get(), authority.get(), NID_ext_key_usage, "serverAuth");
    AddExtension(server.get(), authority.get(), NID_subject_alt_name, SubjectAltName(name));
    Sign(server.get(), authorityKey.get());

    return {Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, authority.get()); }),
            Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); }), Pem([&](BIO* bio) {
                return PEM_write_bio_PrivateKey(bio, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
            })};
}

int TlsSelfSignedCommand(std::vector<std::string> args) {
    const QString folder = QString::fromStdString(TakeOption(args, "--out", true));
    const QByteArray name = QByteArray::fromStdString(TakeOption(args, "--name", true));
    const std::string daysText = TakeOption(args, "--days", false);
    // Whatever is left after the known options were taken is refused, so a mistyped option does
    // not pass silently.
    if (!args.empty())
        throw std::runtime_error("unknown option " + args.front());
    bool number = true;
    // An absent option leaves number true and gives 365; text such as "30d" sets it to false and
    // is refused below.
    const int days = daysText.empty() ? 365 : QByteArray::fromStdString(daysText).toInt(&number);
    if (!number || days < 1 || days > 3650)
        throw std::runtime_error("--days must be a whole number from 1 to 3650");
    if (!QDir().mkpath(folder))
        throw std::runtime_error("cannot create " + folder.toStdString());
    const TTrialCertificates made = MakeTrialCertificates(name, days);
    const QDir dir(folder);
    // Content refers into made, which therefore has to outlive this table. Modes are octal: only
    // the key is closed to group and others.
    const struct {
        const char* Key;
        QString Path;
        const QByteArray& Content;
        int Mode;
    } files[] = {{"ca", dir.filePath("ca.pem"), made.AuthorityPem, 0644},
                 {"certificate", dir.filePath("server.pem"), made.CertificatePem, 0644},
                 {"key", dir.filePath("server.key"), made.KeyPem, 0600}};
    // All three paths are checked before the first write, so one existing file leaves the others
    // unwritten. The link test is separate because exists follows links and is false for a
    // dangling one.
    for (const auto& file : files)
        if (QFileInfo::exists(file.Path) || QFileInfo(file.Path).isSymLink())
            throw std::runtime_error(file.Path.toStdString() + " exists: existing certificates are never overwritten");
    // The ordered form prints the keys as inserted: ca, certificate, key.
    nlohmann::ordered_json answer;
    for (const auto& file : files) {
        QString error;
        if (!WriteNewFile(file.Path, file.Content, file.Mode, &error))
            throw std::runtime_error(error.toStdString());
        answer[file.Key] = file.Path.toStdString();
    }
    std::printf("%s\n", answer.dump().c_str());
    return 0;
}
