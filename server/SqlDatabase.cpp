#include "SqlDatabase.h"

#include "SqliteDatabase.h"

#include <QList>
#include <cctype>
#include <libpq-fe.h>
#include <stdexcept>
#include <vector>

namespace {

// The install registrations go into this table of the embedded database.
constexpr const char* kInstallationTable =
    "create table if not exists Table_installation(Computer text, installation_time text, ip text, ver text, "
    "oss text, tgid text)";

class TPostgresDatabase : public TSqlDatabase {
public:
    explicit TPostgresDatabase(const QByteArray& connInfo) : m_connInfo(connInfo) { Connection(); }
    ~TPostgresDatabase() override {
        if (m_conn)
            PQfinish(m_conn);
    }

    TSqlResult Execute(const QByteArray& statement) override {
        PGconn* conn = Connection();
        if (!conn)
            return {false, 0, "08006", "The database cannot be reached."};
        // The extended protocol runs exactly one statement.
        PGresult* res = PQexecParams(conn, statement.constData(), 0, nullptr, nullptr, nullptr, nullptr, 0);
        TSqlResult result;
        const ExecStatusType status = PQresultStatus(res);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            result.Ok = true;
            result.RecordsAffected = QByteArray(PQcmdTuples(res)).toInt();
        } else {
            const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
            result.ErrorCode = state ? state : "08000";
            result.ErrorText = QByteArray(PQresultErrorMessage(res)).trimmed();
        }
        PQclear(res);
        if (PQtransactionStatus(conn) != PQTRANS_IDLE) {
            PQclear(PQexec(conn, "rollback"));
            return {false, 0, "25000", kTransactionAcrossTasks};
        }
        return result;
    }

    TSqlRows Query(const QByteArray& statement, const QList<QByteArray>& parameters) override {
        TSqlRows rows;
        PGconn* conn = Connection();
        if (!conn) {
            rows.ErrorText = "The database cannot be reached.";
            return rows;
        }
        // PostgreSQL numbers its parameters; our statements have no "?" of their own.
        QByteArray numbered;
        int next = 0;
        for (const char c : statement)
            numbered += c == '?' ? "$" + QByteArray::number(++next) : QByteArray(1, c);
        std::vector<const char*> values;
        for (const QByteArray& parameter : parameters)
            values.push_back(parameter.constData());
        PGresult* res =
            PQexecParams(conn, numbered.constData(), int(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
        const ExecStatusType status = PQresultStatus(res);
        rows.Ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (!rows.Ok)
            rows.ErrorText = QByteArray(PQresultErrorMessage(res)).trimmed();
        for (int r = 0; rows.Ok && r < PQntuples(res); ++r) {
            QList<QByteArray>& row = rows.Rows.emplace_back();
            for (int column = 0; column < PQnfields(res); ++column)
                row.append(PQgetisnull(res, r, column)
                               ? QByteArray()
                               : QByteArray(PQgetvalue(res, r, column), PQgetlength(res, r, column)));
        }
        PQclear(res);
        return rows;
    }

private:
    PGconn* Connection() {
        if (m_conn && PQstatus(m_conn) == CONNECTION_OK)
            return m_conn;
        if (m_conn)
            PQfinish(m_conn);
        m_conn = ConnectPostgres(m_connInfo, "freightdesk-server");
        if (PQstatus(m_conn) != CONNECTION_OK) {
            PQfinish(m_conn);
            m_conn = nullptr;
        }
        return m_conn;
    }

    QByteArray m_connInfo;
    PGconn* m_conn = nullptr;
};

} // namespace

pg_conn* ConnectPostgres(const QByteArray& connInfo, const QByteArray& applicationName) {
    // Keywords before the connection string are defaults it may override; those after it override it.
    const char* const keywords[] = {"connect_timeout",
                                    "keepalives_idle",
                                    "keepalives_interval",
                                    "keepalives_count",
                                    "dbname",
                                    "application_name",
                                    nullptr};
    const char* const values[] = {"10", "30", "10", "3", connInfo.constData(), applicationName.constData(), nullptr};
    return PQconnectdbParams(keywords, values, 1);
}

namespace {

std::unique_ptr<TSqlDatabase> Open(const QString& spec, const char* sqliteSchema) {
    if (spec.startsWith("sqlite:"))
        return OpenSqliteDatabase(spec.mid(7), sqliteSchema);
    if (spec.startsWith("postgres:"))
        return std::make_unique<TPostgresDatabase>(spec.mid(9).toUtf8());
    throw std::runtime_error("a database is sqlite:PATH or postgres:CONNINFO, not " + spec.toStdString());
}

} // namespace

std::unique_ptr<TSqlDatabase> OpenSqlDatabase(const QString& spec) {
    return Open(spec, kInstallationTable);
}

std::unique_ptr<TSqlDatabase> OpenStateDatabase(const QString& spec) {
    return Open(spec, nullptr);
}

QByteArray StatementKeyword(const QByteArray& statement) {
    const QByteArray trimmed = statement.trimmed();
    qsizetype end = 0;
    while (end < trimmed.size() && std::isalpha(static_cast<unsigned char>(trimmed[end])))
        ++end;
    return trimmed.left(end).toLower();
}

bool StatementAllowed(const QByteArray& statement, const QByteArray& allowed) {
    if (allowed.trimmed().compare("any", Qt::CaseInsensitive) == 0)
        return true;
    const QByteArray first = StatementKeyword(statement);
    for (const QByteArray& word : allowed.split(','))
        if (!first.isEmpty() && word.trimmed().toLower() == first)
            return true;
    return false;
}
