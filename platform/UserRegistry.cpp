/*
 * Keeps typed values in one JSON file, as an object of keys that each hold an object of names.
 * Reads load the whole file and writes load, change and replace it, so no content is cached
 * between calls. One mutex covers the path and each load or load-and-store cycle. It is not
 * recursive, so code that holds it asks FileLocked for the path, not RegistryFile.
 */
#include "UserRegistry.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <mutex>

namespace {

std::mutex g_registryMutex;
QString g_file;

QString DefaultFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/freightdesk/registry.json";
}

// Callers hold g_registryMutex.
QString FileLocked() {
    return g_file.isEmpty() ? DefaultFile() : g_file;
}

QJsonObject Load() {
    QFile file(FileLocked());
    // A file that cannot be opened counts as an empty store, so a first read gets its default and
    // a first write starts from nothing.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Keys are compared ignoring case, as the registry does.
QString KeyName(const QString& key) {
    return key.toLower();
}

// Each value is {"type":"dword"|"sz","value":…}.
void Write(const QString& key, const QString& name, const QJsonObject& value) {
    // Held from load to commit: otherwise two writers could load the same store, and the later
    // commit would drop the other's value.
    std::lock_guard lock(g_registryMutex);
    QJsonObject store = Load();
    QJsonObject values = store.value(KeyName(key)).toObject();
    values.insert(name.toLower(), value);
    store.insert(KeyName(key), values);
    const QString path = FileLocked();
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile replaces the target only in commit(), so a failed write leaves the previous store
    // in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(store).toJson()) < 0 || !file.commit())
        throw ERegistryException("Failed to set data for '" + name.toStdString() + "'");
}

QJsonObject Read(const QString& key, const QString& name) {
    std::lock_guard lock(g_registryMutex);
    return Load().value(KeyName(key)).toObject().value(name.toLower()).toObject();
}

} // namespace

QString RegistryFile() {
    std::lock_guard lock(g_registryMutex);
    return FileLocked();
}

void SetRegistryFile(const QString& path) {
    std::lock_guard lock(g_registryMutex);
    g_file = path;
}

bool RegReadBool(RegistryRoot, const QString& key, const QString& name, bool defaultValue) {
    const QJsonObject value = Read(key, name);
    // A missing key or name comes back as an empty object, whose type is "", so it takes this path
    // too.
    if (value.value("type").toString() != "dword")
        return defaultValue;
    return value.value("value").toInteger() != 0;
}

QString RegReadString(RegistryRoot, const QString& key, const QString& name, const QString& defaultValue) {
    const QJsonObject value = Read(key, name);
    return value.value("type").toString() == "sz" ? value.value("value").toString() : defaultValue;
}

void RegWriteString(RegistryRoot, const QString& key, const QString& name, const QString& value) {
    Write(key, name, QJsonObject{{"type", "sz"}, {"value", value}});
}

void RegWriteBool(RegistryRoot, const QString& key, const QString& name, bool value) {
    // Stored as a number because toInteger() in RegReadBool would turn a JSON true into 0.
    Write(key, name, QJsonObject{{"type", "dword"}, {"value", value ? 1 : 0}});
}
