// The databases a node runs statements on for task 107: an embedded SQLite
// file, or a PostgreSQL server when the configuration gives its connection
// string. Which statements a database accepts is part of its configuration.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

struct TSqlResult {
    bool Ok = false;
    int RecordsAffected = 0;
    QByteArray ErrorCode; // the database's own code
    QByteArray ErrorText;
};

class TSqlDatabase {
public:
    virtual ~TSqlDatabase() = default;
    virtual TSqlResult Execute(const QByteArray& statement) = 0;
};

// "sqlite:PATH" or "postgres:CONNINFO"; raises std::runtime_error when it cannot be opened.
std::unique_ptr<TSqlDatabase> OpenSqlDatabase(const QString& spec);

// Whether a statement's first word is one of the allowed (comma-separated, any case; "any" allows all).
bool StatementAllowed(const QByteArray& statement, const QByteArray& allowed);
