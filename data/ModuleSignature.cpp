/*
 * Signs and verifies modules and module lists with Ed25519 and computes the SHA-256 digest of a
 * module's file. The values are first checked for a form that gives one text only, then joined
 * line by line, and that text is what gets signed or verified. Both directions build it with the
 * same functions, so any change to its layout makes existing signatures fail. Keys are raw bytes,
 * while digests and signatures are lower-case hex. Signing throws on bad input; verifying answers
 * false for bad input and for a signature that does not match.
 */
#include "ModuleSignature.h"

#include <QCryptographicHash>
#include <QFile>
#include <algorithm>
#include <memory>
#include <openssl/evp.h>
#include <stdexcept>

namespace {

constexpr qsizetype kKeyBytes = 32;
// In raw bytes; as hex text a signature has 128 digits.
constexpr qsizetype kSignatureBytes = 64;

// Deleters for the smart pointers below, so that OpenSSL objects are also freed when a function
// throws or returns early.
struct TKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct TContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyFree>;
using TContext = std::unique_ptr<EVP_MD_CTX, TContextFree>;

QByteArray RawKey(const EVP_PKEY* key, bool privatePart) {
    QByteArray raw(kKeyBytes, Qt::Uninitialized);
    // Goes in as the size of the buffer and comes back as the number of bytes written, which must
    // again be 32.
    size_t length = size_t(raw.size());
    const int ok = privatePart
                       ? EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length)
                       : EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length);
    if (ok != 1 || length != size_t(kKeyBytes))
        throw std::runtime_error("the key's bytes could not be read");
    return raw;
}

} // namespace

TModuleKeyPair NewModuleKeyPair() {
    EVP_PKEY* made = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                        EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &made) != 1)
        throw std::runtime_error("no key pair could be made");
    // Takes ownership of the new key at once, because either RawKey call below can throw.
    const TKey key(made);
    return {RawKey(key.get(), true), RawKey(key.get(), false)};
}

// Returns 64 lower-case hex digits, or an empty array when the file cannot be opened or read to
// its end. An empty file is no failure and has a digest like any other. An empty result does not
// pass Complete, so it cannot be signed by mistake.
QByteArray ModuleFileDigest(const QString& path) {
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result().toHex();
}

namespace {

// A line break inside a value would let one value pass for parts of two.
bool Signable(const TModuleIdentity& module) {
    // Example: name "a\nb", type "c", version "d" and name "a", type "b", version "c\nd" would
    // give the same signed text.
    for (const QByteArray* value : {&module.Name, &module.Type, &module.Version, &module.DigestHex})
        if (value->contains('\n'))
            return false;
    return true;
}

// Exactly digits hex digits, lower case: one text for one value.
bool IsLowerHex(const QByteArray& text, qsizetype digits) {
    // The size is tested first, since all_of is also true for an empty text.
    return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

} // namespace

// The fixed first line differs from that of a list, so a signature made for one kind of text does
// not fit the other. Each value ends in a line break, so an empty one still keeps its place.
QByteArray ModuleSignedText(const TModuleIdentity& module) {
    return "freightdesk module\n" + module.Name + '\n' + module.Type + '\n' + module.Version + '\n' + module.DigestHex +
           '\n';
}

// The sequence number is part of the text, so it cannot be changed without breaking the signature;
// number 7 without modules gives "freightdesk module list\n7\n". The order of the modules counts
// too.
QByteArray ModuleListSignedText(qint64 sequence, const std::vector<TModuleIdentity>& modules) {
    QByteArray text = "freightdesk module list\n" + QByteArray::number(sequence) + '\n';
    for (const TModuleIdentity& module : modules)
        text += ModuleSignedText(module);
    return text;
}

namespace {

// Values that sign and verify as one text each: no line break, and a digest of 64 lower-case hex digits.
bool Complete(const TModuleIdentity& module) {
    return Signable(module) && IsLowerHex(module.DigestHex, 64);
}

bool AllComplete(const std::vector<TModuleIdentity>& modules) {
    // True for an empty list, which can therefore be signed and verified.
    return std::all_of(modules.begin(), modules.end(), Complete);
}

QByteArray SignText(const QByteArray& privateKey, const QByteArray& text, const char* what) {
    // For a key of the wrong size OpenSSL returns null here; the condition below turns that into
    // the exception.
    const TKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(privateKey.constData()),
                                                size_t(privateKey.size())));
    const TContext context(EVP_MD_CTX_new());
    QByteArray signature(kSignatureBytes, Qt::Uninitialized);
    size_t length = size_t(signature.size());
    // The digest type stays null because Ed25519 does its own hashing, and the whole text goes
    // through a single EVP_DigestSign call, as the algorithm has no piecewise form here.
    if (privateKey.size() != kKeyBytes || !key || !context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(text.constData()), size_t(text.size())) != 1)
        throw std::runtime_error(std::string(what) + " could not be signed: not an Ed25519 private key");
    return signature.left(qsizetype(length)).toHex();
}

bool VerifyText(const QByteArray& publicKey, const QByteArray& text, const QByteArray& signatureHex) {
    // Checked before decoding, because fromHex skips foreign characters and takes upper case, so
    // several texts would pass for one signature.
    if (publicKey.size() != kKeyBytes || !IsLowerHex(signatureHex, 2 * kSignatureBytes))
        return false;
    const QByteArray signature = QByteArray::fromHex(signatureHex);
    const TKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(publicKey.constData()),
                                               size_t(publicKey.size())));
    const TContext context(EVP_MD_CTX_new());
    // Compared with 1 because OpenSSL returns 0 for a signature that does not match and can return
    // a negative number for other errors, which would count as true.
    return key && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            size_t(signature.size()), reinterpret_cast<const unsigned char*>(text.constData()),
                            size_t(text.size())) == 1;
}

} // namespace

QByteArray SignModule(const QByteArray& privateKey, const TModuleIdentity& module) {
    // Refuses here what VerifyModule would reject later, so no signature is made that can never
    // verify.
    if (!Complete(module))
        throw std::runtime_error("a module's values must hold no line break and its digest 64 lower-case hex digits");
    return SignText(privateKey, ModuleSignedText(module), "the module");
}

bool VerifyModule(const QByteArray& publicKey, const TModuleIdentity& module, const QByteArray& signatureHex) {
    return Complete(module) && VerifyText(publicKey, ModuleSignedText(module), signatureHex);
}

QByteArray SignModuleList(const QByteArray& privateKey, qint64 sequence, const std::vector<TModuleIdentity>& modules) {
    if (!AllComplete(modules))
        throw std::runtime_error("a module's values must hold no line break and its digest 64 lower-case hex digits");
    return SignText(privateKey, ModuleListSignedText(sequence, modules), "the module list");
}

// Needs the modules in the order in which they were signed. It covers the list as a whole and does
// not look at the modules' own signatures, which VerifyModule checks.
bool VerifyModuleList(const QByteArray& publicKey, qint64 sequence, const std::vector<TModuleIdentity>& modules,
                      const QByteArray& signatureHex) {
    return AllComplete(modules) && VerifyText(publicKey, ModuleListSignedText(sequence, modules), signatureHex);
}
