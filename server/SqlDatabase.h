// The databases a node runs statements on for task 107: an embedded SQLite
// file, or a PostgreSQL server when the configuration gives its connection
// string. Which statements a database accepts is its policy (SqlPolicy.h).
#pragma once

#include "SqlPolicy.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>

inline constexpr char kTransactionAcrossTasks[] = "A transaction cannot span task requests.";

struct TSqlResult {
    bool Ok = false;
    int RecordsAffected = 0;
    QByteArray ErrorCode; // the database's own code
    QByteArray ErrorText; // the database's own text: for the node's log
    bool Refused = false; // the database's grants do not cover the statement; ErrorText says what it asked
};

// The rows of a query, every value as text (NULL as a null QByteArray).
struct TSqlRows {
    bool Ok = false;
    QByteArray ErrorText;
    QList<QList<QByteArray>> Rows;
};

// One connection; used by one thread at a time.
class TSqlDatabase {
public:
    virtual ~TSqlDatabase() = default;
    // A statement of task 107, run only as far as policy grants it (refused otherwise, before anything
    // is changed). The connection serves the next task of anyone, so a transaction the statement would
    // leave open is rolled back and the statement fails.
    virtual TSqlResult Execute(const QByteArray& statement, const TSqlPolicy& policy) = 0;
    // A statement of our own with "?" for each parameter, bound as text (never spliced in).
    virtual TSqlRows Query(const QByteArray& statement, const QList<QByteArray>& parameters) = 0;
};

struct pg_conn;

// A connection to PostgreSQL with the node's defaults (a connect time-out; keepalive probes, so that a
// database host that vanished is noticed; options, such as a statement time-out) under the operator's
// connection string, named for the operator's view of the server's connections. Check its status.
pg_conn* ConnectPostgres(const QByteArray& connInfo, const QByteArray& applicationName, const char* options = "");

// A database of task 107: "sqlite:PATH" or "postgres:CONNINFO"; raises std::runtime_error when it
// cannot be opened. An SQLite file gets the table of installation records.
std::unique_ptr<TSqlDatabase> OpenSqlDatabase(const QString& spec);
// The node's own state, in the same forms.
std::unique_ptr<TSqlDatabase> OpenStateDatabase(const QString& spec);

// A statement's first word, in lower case ("" when it starts with no letter).
QByteArray StatementKeyword(const QByteArray& statement);
