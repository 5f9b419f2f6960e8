// The publisher's word on a module of an upgrade: the SHA-256 of the module
// file and an Ed25519 signature over the module's name, type, version and that
// digest, so that neither a changed file nor an older signed file offered
// under a newer version passes. The publisher signs with a private key that
// never leaves it; a client verifies with the public key it holds.
#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

// The members a module object of the configuration carries besides "FileName", "FileType" and
// "FileVersion"; readers that do not know them pass them by.
inline constexpr char kModuleDigestMember[] = "FileSha256";
inline constexpr char kModuleSignatureMember[] = "Signature";
// The members of the configuration itself beside "ModuleList": the list's sequence number (decimal
// text; a list published later has a greater one) and the signature over it and every module in order,
// so that an older list cannot be offered again, nor a module taken out of its list.
inline constexpr char kListSequenceMember[] = "ListSequence";
inline constexpr char kListSignatureMember[] = "ListSignature";

struct TModuleKeyPair {
    QByteArray PrivateKey; // 32 raw bytes
    QByteArray PublicKey;  // 32 raw bytes
};

// A new key pair; raises std::runtime_error when none can be made.
TModuleKeyPair NewModuleKeyPair();

// The lower-case hex SHA-256 of a file's bytes, read in pieces; empty when it cannot be read.
QByteArray ModuleFileDigest(const QString& path);

// What a module is: the values the publisher signs.
struct TModuleIdentity {
    QByteArray Name;
    QByteArray Type;
    QByteArray Version;
    QByteArray DigestHex; // 64 lower-case hex digits
};

// What is signed: the four values, each on a line of its own after a line naming the purpose. A
// value holding a line break is neither signed nor verified.
QByteArray ModuleSignedText(const TModuleIdentity& module);

// The lower-case hex signature; raises std::runtime_error for a key that is not one.
QByteArray SignModule(const QByteArray& privateKey, const TModuleIdentity& module);
// Whether signatureHex (128 lower-case hex digits) is the publisher's over these values; false for
// anything malformed.
bool VerifyModule(const QByteArray& publicKey, const TModuleIdentity& module, const QByteArray& signatureHex);

// What is signed for a whole list: its sequence number, then each module's signed text in order.
QByteArray ModuleListSignedText(qint64 sequence, const std::vector<TModuleIdentity>& modules);
// The lower-case hex signature over a list; raises std::runtime_error as SignModule does.
QByteArray SignModuleList(const QByteArray& privateKey, qint64 sequence, const std::vector<TModuleIdentity>& modules);
// Whether signatureHex is the publisher's over this list; false for anything malformed.
bool VerifyModuleList(const QByteArray& publicKey, qint64 sequence, const std::vector<TModuleIdentity>& modules,
                      const QByteArray& signatureHex);
