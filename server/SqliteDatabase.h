// The embedded SQLite form of a node's databases.
#pragma once

#include "SqlDatabase.h"

// One connection to the file at path, made with the schema when it is given; raises
// std::runtime_error when the file cannot be opened or prepared.
std::unique_ptr<TSqlDatabase> OpenSqliteDatabase(const QString& path, const char* schema);
