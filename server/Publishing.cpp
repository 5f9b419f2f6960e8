/*
 * Makes the publisher's key pair and turns module files into a signed upgrade. PublishCommand
 * settles its options, the new version text and the list's sequence number first, then copies,
 * digests and signs the modules one after another. Afterwards it writes config.mcf, which names
 * the modules, and last kvrupgrade.ini, which tells clients of the new version; this order keeps a
 * reader from being sent to something that is not there yet. The previous config.mcf is the memory
 * between runs: its sequence number is what the next one must exceed. Failures leave as
 * exceptions, and success prints one line of JSON.
 */
#include "Publishing.h"

#include "IniText.h"
#include "ModuleSignature.h"
#include "OwnFiles.h"
#include "ServerConfig.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace {

// Writes a key file, never over one that is there already nor through a link at its name.
void WriteKeyFile(const QString& path, const QByteArray& content, int mode) {
    QString error;
    // isSymLink is asked besides exists because exists follows a link and is false for one that
    // points nowhere, yet such a link also occupies the name.
    if (!WriteNewFile(path, content, mode, &error))
        throw std::runtime_error(error.toStdString() + (QFileInfo(path).isSymLink() || QFileInfo::exists(path)
                                                            ? " (an existing key is never overwritten)"
                                                            : ""));
}

// Replaces a file as a whole: readers see the old content or the new one, never a part.
void ReplaceFile(const QString& path, const QByteArray& content) {
    // QSaveFile writes to a temporary file and puts it in place at commit. The tests stop at the
    // first failure, so a short write never reaches commit and the old file stays.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit())
        throw std::runtime_error("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
}

void CopyFile(const QString& from, const QString& to) {
    QFile source(from);
    QSaveFile target(to);
    // The source is opened before the target, so a missing module ends the copy before a temporary
    // file is made in the upgrade folder.
    if (!source.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + from.toStdString() + ": " + source.errorString().toStdString());
    if (!target.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write " + to.toStdString() + ": " + target.errorString().toStdString());
    // A fixed buffer keeps memory use the same for a module of any size: 150000 bytes go through
    // as 65536, 65536 and 18928.
    char piece[1 << 16];
    for (qint64 n; (n = source.read(piece, sizeof piece)) > 0;)
        if (target.write(piece, n) != n)
            throw std::runtime_error("cannot write " + to.toStdString());
    if (!target.commit())
        throw std::runtime_error("cannot write " + to.toStdString() + ": " + target.errorString().toStdString());
}

// A file's content; empty when there is none.
QByteArray ReadIfThere(const QString& path) {
    QFile file(path);
    if (!file.exists())
        return {};
    // A file that exists but cannot be read must not pass for an empty one: publishing would then
    // drop the operator's other ini settings or forget the previous sequence number.
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
    return file.readAll();
}

// A list's sequence number: past the one published before, and never behind the clock (in milliseconds),
// so that a list published from a fresh data folder is still newer than every one before it; or the one
// the operator asked for (asked > 0), which must be past the one before. A sequence number ahead of the
// clock is said: clients refuse every list below it, so a later publication elsewhere must ask for more.
qint64 NextListSequence(const QByteArray& previousConfig, qint64 asked) {
    // Stays 0 when there is no earlier list, when it is no valid JSON (the parse is told not to
    // throw and yields a value that is no object), or when its number is not held as a string.
    qint64 previous = 0;
    const auto config = nlohmann::json::parse(previousConfig.toStdString(), nullptr, false);
    if (config.is_object() && config.contains(kListSequenceMember) && config[kListSequenceMember].is_string())
        previous = QByteArray::fromStdString(config[kListSequenceMember].get<std::string>()).toLongLong();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (asked > 0 && asked <= previous)
        throw std::runtime_error("--sequence must be past " + std::to_string(previous) +
                                 ", the sequence number of the list published before");
    // With a previous number of 5000 and a clock at 4000 the next is 5001, and the warning names
    // 5002 as the least for another folder; with a previous 3000 it is the clock's 4000, without a
    // warning.
    const qint64 next = asked > 0 ? asked : std::max(previous + 1, now);
    if (next > now)
        std::fprintf(stderr,
                     "warning: the list's sequence number %lld is ahead of this machine's clock (%lld): clients "
                     "refuse every list below it, so a list published from another data folder needs "
                     "--sequence %lld or more\n",
                     static_cast<long long>(next), static_cast<long long>(now), static_cast<long long>(next + 1));
    return next;
}

QByteArray PrivateKeyFrom(const std::string& file) {
    QFile key(QString::fromStdString(file));
    if (!key.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the key " + file + ": " + key.errorString().toStdString());
    // Trimming takes off the newline KeygenCommand writes after the key; 64 hex digits then decode
    // to 32 bytes.
    const QByteArray raw = QByteArray::fromHex(key.readAll().trimmed());
    if (raw.size() != 32)
        throw std::runtime_error(file + " holds no private key (64 hex digits)");
    return raw;
}

} // namespace

int KeygenCommand(std::vector<std::string> args) {
    const QString folder = QString::fromStdString(TakeOption(args, "--out", true));
    // TakeOption has removed --out and its value, so whatever remains is something this command
    // does not know.
    if (!args.empty())
        throw std::runtime_error("unknown option " + args.front());
    if (!QDir().mkpath(folder))
        throw std::runtime_error("cannot create " + folder.toStdString());
    const TModuleKeyPair pair = NewModuleKeyPair();
    const QString privatePath = QDir(folder).filePath("publisher.key");
    const QString publicPath = QDir(folder).filePath("publisher.pub");
    // Checked before either file is written. Otherwise a folder holding just an old private key
    // would first get a new public key that does not belong to it, and only then fail.
    if (QFileInfo::exists(privatePath))
        throw std::runtime_error(privatePath.toStdString() + " exists: an existing key is never overwritten");
    // The public half goes first, so that a failure here leaves no private key behind.
    WriteKeyFile(publicPath, pair.PublicKey.toHex() + '\n', 0644);
    WriteKeyFile(privatePath, pair.PrivateKey.toHex() + '\n', 0600);
    const nlohmann::ordered_json answer{{"private", privatePath.toStdString()},
                                        {"public", publicPath.toStdString()},
                                        {"publicKey", pair.PublicKey.toHex().toStdString()}};
    std::printf("%s\n", answer.dump().c_str());
    return 0;
}

int PublishCommand(std::vector<std::string> args) {
    // The options are taken out of args one by one; what is left at the end is the list of module
    // files.
    const QString dataDir = DataDirFromArgs(args);
    const QByteArray key = PrivateKeyFrom(TakeOption(args, "--key", true));
    const QByteArray version = QByteArray::fromStdString(TakeOption(args, "--version", true)).trimmed();
    std::string type = TakeOption(args, "--type", false);
    if (type.empty())
        type = "exe";
    const std::string askedText = TakeOption(args, "--sequence", false);
    qint64 asked = 0;
    if (!askedText.empty()) {
        // toLongLong clears the flag for text that is no whole number and for one too large for 64
        // bits. Zero is refused because NextListSequence reads it as "not asked for".
        bool number = false;
        asked = QByteArray::fromStdString(askedText).toLongLong(&number);
        if (!number || asked <= 0)
            throw std::runtime_error("--sequence must be a positive whole number");
    }
    // Clients compare the version as a number.
    bool numeric = false;
    // The number itself is dropped: the version is signed and stored as the text given, so 1.30
    // stays 1.30.
    version.toDouble(&numeric);
    if (!numeric)
        throw std::runtime_error("--version must be a decimal number, such as 1.3");
    if (args.empty())
        throw std::runtime_error("name the module files to publish");
    // Catches misspelt options before they are taken for file names, and also an option standing
    // last without its value, which TakeOption leaves in args.
    for (const std::string& arg : args)
        if (arg.rfind("--", 0) == 0)
            throw std::runtime_error("unknown option " + arg);

    const QDir upgrades(QDir(dataDir).filePath("upgradefiles"));
    if (!QDir().mkpath(upgrades.path()))
        throw std::runtime_error("cannot create " + upgrades.path().toStdString());
    // The version clients compare, set in the file whatever else an operator keeps there; worked out
    // before anything is written, so that a file that cannot be read or set leaves the release as it was.
    const QString versionFile = upgrades.filePath("kvrupgrade.ini");
    const QByteArray versionText = WithIniValue(ReadIfThere(versionFile), "ver", "vernumber", version);
    // Reads the value back from the new text, so an ini file whose layout defeats the change is
    // noticed while the old release is still whole.
    if (IniValue(versionText, "ver", "vernumber", {}) != QString::fromUtf8(version))
        throw std::runtime_error("cannot set vernumber of section [ver] in " + versionFile.toStdString());
    const QString configFile = upgrades.filePath("config.mcf");
    // Settled before the first copy, because a refused --sequence throws.
    const qint64 sequence = NextListSequence(ReadIfThere(configFile), asked);
    nlohmann::ordered_json modules = nlohmann::ordered_json::array();
    nlohmann::ordered_json published = nlohmann::ordered_json::array();
    std::vector<TModuleIdentity> identities;
    for (const std::string& file : args) {
        const QString source = QString::fromStdString(file);
        const QString name = QFileInfo(source).fileName();
        // Such a module would overwrite the list's own file, and the later write of that file
        // would in turn replace the module just signed.
        if (name == "config.mcf" || name == "kvrupgrade.ini")
            throw std::runtime_error("a module may not be named " + name.toStdString() +
                                     ": that is the list's own file");
        const QString target = upgrades.filePath(name);
        CopyFile(source, target);
        // The digest is taken from the copy and not from the source, so it describes the bytes in
        // the upgrade folder even if the source changes meanwhile.
        const QByteArray digest = ModuleFileDigest(target);
        // The name has a backslash on any platform and drops the source's folder: build/app.exe
        // becomes upgradefiles\app.exe. The JSON entry below must repeat these same four values,
        // since they are what the module's signature is made from.
        const TModuleIdentity module{"upgradefiles\\" + name.toUtf8(), QByteArray::fromStdString(type), version,
                                     digest};
        modules.push_back({{"FileName", module.Name.toStdString()},
                           {"FileType", type},
                           {"FileVersion", version.toStdString()},
                           {kModuleDigestMember, digest.toStdString()},
                           {kModuleSignatureMember, SignModule(key, module).toStdString()}});
        published.push_back(module.Name.toStdString());
        identities.push_back(module);
    }
    // The sequence number is written as a string, the one form NextListSequence reads back. The
    // list's signature is made from the same number and from the identities in the order of
    // ModuleList.
    const nlohmann::ordered_json config{
        {"ModuleList", modules},
        {kListSequenceMember, std::to_string(sequence)},
        {kListSignatureMember, SignModuleList(key, sequence, identities).toStdString()}};
    // The modules are in place by now, so the new list names no file still to come. The version
    // follows last: raised earlier, it would send clients to the old list.
    ReplaceFile(configFile, QByteArray::fromStdString(config.dump(2)) + '\n');
    ReplaceFile(versionFile, versionText);
    const nlohmann::ordered_json answer{{"published", published},
                                        {"version", version.toStdString()},
                                        {"sequence", sequence},
                                        {"config", configFile.toStdString()}};
    std::printf("%s\n", answer.dump().c_str());
    return 0;
}
