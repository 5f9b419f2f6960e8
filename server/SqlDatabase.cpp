#include "SqlDatabase.h"

#include "PeerText.h"
#include "SqliteDatabase.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QRegularExpression>
#include <QSet>
#include <cctype>
#include <chrono>
#include <cstring>
#include <libpq-fe.h>
#include <map>
#include <poll.h>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// The install registrations go into this table of the embedded database.
constexpr const char* kInstallationTable =
    "create table if not exists Table_installation(Computer text, installation_time text, ip text, ver text, "
    "oss text, tgid text)";

// Plan steps that neither read a table nor call anything of their own: what a statement may be made of
// under any grants. Scans name their table ("Relation Name") and are checked against the grants.
const QSet<QString> kPlainSteps{"Result",    "Values Scan",      "Append",      "Merge Append", "Limit",
                                "Sort",      "Incremental Sort", "Aggregate",   "Group",        "Unique",
                                "Hash",      "Hash Join",        "Nested Loop", "Merge Join",   "Materialize",
                                "Memoize",   "Subquery Scan",    "CTE Scan",    "Gather",       "Gather Merge",
                                "SetOp",     "WindowAgg",        "LockRows",    "ProjectSet",   "Bitmap Index Scan",
                                "BitmapAnd", "BitmapOr"};

const std::map<QString, TSqlKind> kWrites{
    {"Insert", TSqlKind::Insert}, {"Update", TSqlKind::Update}, {"Delete", TSqlKind::Delete}};

// What a step of a plan (and the steps under it) asks that the grants do not cover; empty when nothing.
// A value written out in the plan (VERBOSE) that is a constant: a quoted text or NULL with its type, a
// number or a truth value. What a function made at planning time is one too; a call left for the run is not.
bool IsConstant(const QString& output) {
    static const QRegularExpression constant(
        R"(^(?:'(?:[^']|'')*'|NULL|-?\d+(?:\.\d+)?|true|false)(?:::[a-z][a-z0-9_ ]*(?:\(\d+(?:,\d+)?\))?(?:\[\])?)?$)");
    return constant.match(output).hasMatch();
}

QString PlanRefusal(const QJsonObject& step, const TSqlPolicy& policy, bool& writes) {
    const QString type = step["Node Type"].toString();
    const QByteArray table = step["Relation Name"].toString().toUtf8();
    if (type == "ModifyTable") {
        const auto kind = kWrites.find(step["Operation"].toString());
        if (kind == kWrites.end())
            return "a " + step["Operation"].toString().toLower() + " of " + QString::fromUtf8(table);
        if (!policy.Allows(kind->second, table))
            return QString(SqlKindName(kind->second)) + " on " + QString::fromUtf8(table);
        // INSERT … ON CONFLICT DO UPDATE changes rows that are there.
        if (step["Conflict Resolution"].toString() == "UPDATE" && !policy.Allows(TSqlKind::Update, table))
            return "update on " + QString::fromUtf8(table);
        writes = true;
    } else if (!policy.AllowsFunctions() && type == "Result") {
        for (const QJsonValue& output : step["Output"].toArray())
            if (!IsConstant(output.toString()))
                return "a value that is no constant: " + output.toString();
    } else if (!policy.AllowsFunctions() && type == "Values Scan") {
        return "a list of several rows"; // its values are not shown, so they cannot be checked
    } else if (!table.isEmpty()) {
        if (!policy.Allows(TSqlKind::Select, table))
            return "select on " + QString::fromUtf8(table);
    } else if (!kPlainSteps.contains(type)) {
        return "a plan step \"" + type + "\"";
    }
    for (const QJsonValue& child : step["Plans"].toArray())
        if (QString refusal = PlanRefusal(child.toObject(), policy, writes); !refusal.isEmpty())
            return refusal;
    return {};
}

// After a connect failed, statements fail at once for this long rather than each trying again.
constexpr std::chrono::seconds kConnectAgainAfter{1};

class TPostgresDatabase : public TSqlDatabase {
public:
    explicit TPostgresDatabase(const QByteArray& connInfo) : m_connInfo(connInfo) { Connection(); }
    ~TPostgresDatabase() override {
        if (m_conn)
            PQfinish(m_conn);
    }

    TSqlResult Execute(const QByteArray& statement, const TSqlPolicy& policy) override {
        PGconn* conn = Connection();
        if (!conn)
            return {false, 0, "08006", m_unreachable};
        if (!policy.AllowsAll()) {
            if (const QString refusal = Refusal(conn, statement, policy); !refusal.isEmpty())
                return {false, 0, "42501", refusal.toUtf8(), true};
        }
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
            result = {false, 0, "25000", kTransactionAcrossTasks};
        }
        // Nothing a statement set (a time-out, an advisory lock, a LISTEN, a temporary table) stays for
        // the next task of anyone on this connection.
        PQclear(PQexec(conn, "DISCARD ALL"));
        return result;
    }

    TSqlRows Query(const QByteArray& statement, const QList<QByteArray>& parameters) override {
        TSqlRows rows;
        PGconn* conn = Connection();
        if (!conn) {
            rows.ErrorText = m_unreachable;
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
    // Why the grants do not cover a statement, by the plan PostgreSQL makes of it (before it runs);
    // empty when they do. A statement that has no plan (schema changes, COPY, SET, several statements,
    // and the like) is refused. Function calls inside values are the role's business: grant the role
    // the node connects as no more than the tables' privileges, and its time-out bounds the rest.
    static QString Refusal(PGconn* conn, const QByteArray& statement, const TSqlPolicy& policy) {
        // Statements whose plan tells all they do: not one that also makes a table or a cursor (CREATE
        // TABLE AS, DECLARE, whose plans look like a query's). Anything else fails to match and is refused.
        static const QRegularExpression plain(R"(^\s*(insert|update|delete|select|with|values)\b)",
                                              QRegularExpression::CaseInsensitiveOption);
        if (!plain.match(QString::fromUtf8(statement)).hasMatch())
            return "a statement that is no plain insert, update, delete or query";
        PGresult* res = PQexecParams(conn, ("EXPLAIN (VERBOSE, FORMAT JSON) " + statement).constData(), 0, nullptr,
                                     nullptr, nullptr, nullptr, 0);
        QString refusal;
        if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1) {
            refusal = "a statement with no plan: " + QString::fromUtf8(PQresultErrorMessage(res)).trimmed();
        } else {
            // A rule may make several plans of one statement: each is looked at.
            bool writes = false;
            for (const QJsonValue& plan : QJsonDocument::fromJson(QByteArray(PQgetvalue(res, 0, 0))).array())
                if (refusal.isEmpty())
                    refusal = PlanRefusal(plan["Plan"].toObject(), policy, writes);
            if (refusal.isEmpty() && !writes && !policy.AllowsReading())
                refusal = "a statement that only reads";
            // SELECT … INTO makes a table and answers no rows: a query that describes no columns.
            if (refusal.isEmpty() && !writes && ResultColumns(conn, statement) <= 0)
                refusal = "a query that answers no columns (SELECT … INTO)";
        }
        PQclear(res);
        if (PQtransactionStatus(conn) != PQTRANS_IDLE)
            PQclear(PQexec(conn, "rollback"));
        return refusal;
    }

    // The columns a statement answers, as PostgreSQL describes it once prepared; -1 when it cannot.
    static int ResultColumns(PGconn* conn, const QByteArray& statement) {
        PGresult* prepared = PQprepare(conn, "", statement.constData(), 0, nullptr);
        const bool ok = PQresultStatus(prepared) == PGRES_COMMAND_OK;
        PQclear(prepared);
        if (!ok)
            return -1;
        PGresult* described = PQdescribePrepared(conn, "");
        const int columns = PQresultStatus(described) == PGRES_COMMAND_OK ? PQnfields(described) : -1;
        PQclear(described);
        return columns;
    }

    // The connection, opened again when it was lost, also while it lay idle: a database that restarted
    // has closed it, and a statement sent on it would be lost.
    PGconn* Connection() {
        if (m_conn && PQstatus(m_conn) == CONNECTION_OK &&
            (PQtransactionStatus(m_conn) != PQTRANS_IDLE || !ClosedWhileIdle(m_conn)))
            return m_conn; // within a transaction, a lost connection fails the statement, as it must
        if (m_conn)
            PQfinish(std::exchange(m_conn, nullptr));
        // Each statement of a burst does not wait out a connect time-out of its own.
        const auto now = std::chrono::steady_clock::now();
        if (now < m_nextConnect)
            return nullptr;
        // A statement of a client holds a worker no longer than a client waits for its answer.
        m_conn = ConnectPostgres(m_connInfo, "freightdesk-server", "-c statement_timeout=60000");
        if (PQstatus(m_conn) != CONNECTION_OK) {
            m_unreachable = "The database cannot be reached: " + QByteArray(PQerrorMessage(m_conn)).trimmed();
            PQfinish(std::exchange(m_conn, nullptr));
            m_nextConnect = now + kConnectAgainAfter;
        }
        return m_conn;
    }

    // Between statements the database sends nothing but its goodbye (a backend that ends says why, then
    // closes): anything to read now means that the connection is gone or going, and a new one is cheaper
    // than a statement lost on it.
    static bool ClosedWhileIdle(PGconn* conn) {
        pollfd idle{PQsocket(conn), POLLIN, 0};
        return ::poll(&idle, 1, 0) > 0;
    }

    QByteArray m_connInfo;
    PGconn* m_conn = nullptr;
    QByteArray m_unreachable; // why the last connect failed
    std::chrono::steady_clock::time_point m_nextConnect;
};

} // namespace

namespace {

// What the database tells on the side: its notices ("relation … already exists, skipping" and the like)
// are no news to an operator; warnings and worse go to the log.
void LogWhatMatters(void*, const PGresult* message) {
    const char* severity = PQresultErrorField(message, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity && (!std::strcmp(severity, "NOTICE") || !std::strcmp(severity, "INFO") ||
                     !std::strcmp(severity, "LOG") || !std::strncmp(severity, "DEBUG", 5)))
        return;
    // A warning may quote a client's statement.
    qWarning("the database says: %s", PeerText(QByteArray(PQresultErrorMessage(message)).trimmed(), 512).constData());
}

} // namespace

pg_conn* ConnectPostgres(const QByteArray& connInfo, const QByteArray& applicationName, const char* options) {
    // Keywords before the connection string are defaults it may override; those after it override it.
    const char* const keywords[] = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                                    "options",         "dbname",          "application_name",    nullptr};
    const char* const values[] = {"10",   "30", "10", "3", options, connInfo.constData(), applicationName.constData(),
                                  nullptr};
    pg_conn* conn = PQconnectdbParams(keywords, values, 1);
    PQsetNoticeReceiver(conn, LogWhatMatters, nullptr);
    return conn;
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
