// The per-user registry the program keeps its flags in ("\Software\hlx"):
// a small store that keeps the type of each value (integer or string), so
// that a read of the wrong type answers as a missing value would. One JSON
// file per user in the user's configuration folder.
#pragma once

#include "MwException.h"

#include <QString>

enum class RegistryRoot { CurrentUser };

class ERegistryException : public Exception {
public:
    using Exception::Exception;
};

// Name read as an integer value under Key (non-zero is true); Default on any failure.
bool RegReadBool(RegistryRoot root, const QString& key, const QString& name, bool defaultValue);
// Writes a string (or integer 1/0) value, creating Key; raises ERegistryException on failure.
void RegWriteString(RegistryRoot root, const QString& key, const QString& name, const QString& value);
void RegWriteBool(RegistryRoot root, const QString& key, const QString& name, bool value);
// A string value, or Default when missing or of another type.
QString RegReadString(RegistryRoot root, const QString& key, const QString& name, const QString& defaultValue);

// Where the current user's store lives; tests point it elsewhere.
QString RegistryFile();
void SetRegistryFile(const QString& path);
