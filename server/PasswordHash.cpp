/*
 * Makes and checks salted scrypt hashes, and remembers which passwords held. HashPassword writes
 * the cost settings and the salt beside the hash; VerifyPassword reads them back through Parts and
 * runs Scrypt again on the offered password with the same values. TVerifiedPasswords does no
 * checking of its own: a caller asks Holds first, and calls Remember only after VerifyPassword
 * returned true.
 */
#include "PasswordHash.h"

#include <QCryptographicHash>
#include <QList>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <algorithm>
#include <openssl/evp.h>
#include <optional>
#include <stdexcept>

namespace {

// scrypt's cost: 2^15 blocks of 8 × 128 bytes (32 MiB), about 0.1 s of a core.
constexpr int kLogBlocks = 15;
constexpr int kBlockSize = 8;
constexpr int kParallel = 1;
constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;
constexpr char kPrefix[] = "scrypt";
// What a kept hash may ask for at most: each check holds this much memory (four times the default)
// and runs about twice the default's time per parallel lane.
constexpr long long kMostMemory = 128LL << 20;

// Differences are gathered with OR and the loop has no early exit, so its time does not tell where
// the first differing byte is. Unequal lengths start the result at 1, which nothing can clear.
bool SameBytes(const QByteArray& a, const QByteArray& b) {
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (qsizetype i = 0; i < std::min(a.size(), b.size()); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

QByteArray Scrypt(const QByteArray& password, const QByteArray& salt, int logBlocks, int blockSize, int parallel,
                  qsizetype length) {
    QByteArray hash(length, Qt::Uninitialized);
    const uint64_t blocks = uint64_t(1) << logBlocks;
    // OpenSSL fails the call when it needs more than this. The main table takes 128 * blocks *
    // blockSize bytes, 32 MiB at the defaults; the extra 1 MiB leaves room for the smaller
    // buffers.
    const uint64_t memory = 128 * blocks * uint64_t(blockSize) * uint64_t(parallel) + (1 << 20);
    if (EVP_PBE_scrypt(password.constData(), size_t(password.size()),
                       reinterpret_cast<const unsigned char*>(salt.constData()), size_t(salt.size()), blocks,
                       uint64_t(blockSize), uint64_t(parallel), memory, reinterpret_cast<unsigned char*>(hash.data()),
                       size_t(hash.size())) != 1)
        return {};
    return hash;
}

struct THashParts {
    int LogBlocks = 0, BlockSize = 0, Parallel = 0;
    QByteArray Salt, Hash;
};

// The parts of a kept hash; none when it is no hash of ours, or asks for more than the node would spend.
std::optional<THashParts> Parts(const QByteArray& kept) {
    const QList<QByteArray> fields = kept.split('$');
    if (fields.size() != 6 || fields[0] != kPrefix)
        return std::nullopt;
    THashParts parts;
    bool ok[3] = {};
    parts.LogBlocks = fields[1].toInt(&ok[0]);
    parts.BlockSize = fields[2].toInt(&ok[1]);
    parts.Parallel = fields[3].toInt(&ok[2]);
    parts.Salt = QByteArray::fromHex(fields[4]);
    parts.Hash = QByteArray::fromHex(fields[5]);
    // The range of LogBlocks is tested before it is used as a shift count. At 17 with a block size
    // of 8 the table is 16 MiB * 8 = 128 MiB, just allowed; a block size of 16 then makes 256 MiB
    // and is refused. Salt and hash are measured in decoded bytes, not hex digits.
    if (!ok[0] || !ok[1] || !ok[2] || parts.LogBlocks < 10 || parts.LogBlocks > 17 || parts.BlockSize < 1 ||
        parts.BlockSize > 16 || (128LL << parts.LogBlocks) * parts.BlockSize > kMostMemory || parts.Parallel < 1 ||
        parts.Parallel > 2 || parts.Salt.size() < 8 || parts.Hash.size() < 16 || parts.Hash.size() > 64)
        return std::nullopt;
    return parts;
}

} // namespace

bool IsPasswordHash(const QByteArray& kept) {
    return Parts(kept).has_value();
}

QByteArray HashPassword(const QByteArray& password) {
    QByteArray salt(kSaltBytes, Qt::Uninitialized);
    // The generator fills whole 32-bit words, so the salt's length must stay a multiple of four.
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(salt.data()),
                                         reinterpret_cast<quint32*>(salt.data() + salt.size()));
    const QByteArray hash = Scrypt(password, salt, kLogBlocks, kBlockSize, kParallel, kHashBytes);
    if (hash.isEmpty())
        throw std::runtime_error("the password could not be hashed");
    return QByteArray(kPrefix) + '$' + QByteArray::number(kLogBlocks) + '$' + QByteArray::number(kBlockSize) + '$' +
           QByteArray::number(kParallel) + '$' + salt.toHex() + '$' + hash.toHex();
}

bool VerifyPassword(const QByteArray& kept, const QByteArray& offered) {
    const std::optional<THashParts> parts = Parts(kept);
    if (!parts)
        return SameBytes(kept, offered);
    // The settings come from the kept hash, not from the constants above, so hashes made earlier
    // still verify after the defaults change.
    const QByteArray hash =
        Scrypt(offered, parts->Salt, parts->LogBlocks, parts->BlockSize, parts->Parallel, parts->Hash.size());
    // An empty result means scrypt failed, which counts as a wrong password.
    return !hash.isEmpty() && SameBytes(hash, parts->Hash);
}

TVerifiedPasswords::TVerifiedPasswords() : m_key(32, Qt::Uninitialized) {
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(m_key.data()),
                                         reinterpret_cast<quint32*>(m_key.data() + m_key.size()));
}

QByteArray TVerifiedPasswords::Digest(const QByteArray& offered) const {
    // A keyed digest is stored rather than the password, so the map holds no plain text, and its
    // entries mean nothing under another process's key.
    return QMessageAuthenticationCode::hash(offered, m_key, QCryptographicHash::Sha256);
}

bool TVerifiedPasswords::Holds(const QByteArray& account, const QByteArray& offered) const {
    const auto kept = m_digests.find(account.toLower());
    return kept != m_digests.end() && SameBytes(kept->second, Digest(offered));
}

void TVerifiedPasswords::Remember(const QByteArray& account, const QByteArray& offered) {
    // Lower case here and in Holds makes one entry per account however its name is typed; a newer
    // password replaces the older digest.
    m_digests[account.toLower()] = Digest(offered);
}
