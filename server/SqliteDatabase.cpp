#include "SqliteDatabase.h"

#include "Mutex.h"
#include "WireFrame.h"

#include <QFileInfo>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <sqlite3.h>
#include <stdexcept>
#include <thread>

namespace {

using TClock = std::chrono::steady_clock;

// How long a statement may wait for another writer of the file, ours or another process's.
constexpr std::chrono::milliseconds kBusyTimeout{5000};

// What one statement did.
struct TOutcome {
    bool Ok = false;
    int Changes = 0;
    QByteArray ErrorCode; // SQLite's extended result code
    QByteArray ErrorText;
    QList<QList<QByteArray>> Rows;
    bool Refused = false; // by the statement's policy
};

TOutcome Failure(QByteArray code, QByteArray text) {
    TOutcome outcome;
    outcome.ErrorCode = std::move(code);
    outcome.ErrorText = std::move(text);
    return outcome;
}

TOutcome Failure(sqlite3* db) {
    return Failure(QByteArray::number(sqlite3_extended_errcode(db)), sqlite3_errmsg(db));
}

// Prepares a statement and binds its "?" parameters as text; null, with the failure, when it cannot.
sqlite3_stmt* Prepare(sqlite3* db, const QByteArray& statement, const QList<QByteArray>& parameters, TOutcome& failure,
                      const char** tail = nullptr) {
    sqlite3_stmt* prepared = nullptr;
    int rc = sqlite3_prepare_v2(db, statement.constData(), int(statement.size()), &prepared, tail);
    for (int i = 0; rc == SQLITE_OK && prepared && i < parameters.size(); ++i)
        rc = sqlite3_bind_text(prepared, i + 1, parameters[i].constData(), int(parameters[i].size()), SQLITE_TRANSIENT);
    if (rc == SQLITE_OK)
        return prepared;
    failure = Failure(db);
    sqlite3_finalize(prepared);
    return nullptr;
}

// Runs a prepared statement to its end and finalizes it. Null is what SQLite makes of an empty one.
TOutcome Step(sqlite3* db, sqlite3_stmt* prepared) {
    if (!prepared)
        return Failure(QByteArray::number(SQLITE_MISUSE), "The statement is empty.");
    TOutcome outcome;
    int rc;
    while ((rc = sqlite3_step(prepared)) == SQLITE_ROW) {
        QList<QByteArray>& row = outcome.Rows.emplace_back();
        for (int column = 0; column < sqlite3_column_count(prepared); ++column) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(prepared, column));
            row.append(text ? QByteArray(text, sqlite3_column_bytes(prepared, column)) : QByteArray());
        }
    }
    sqlite3_finalize(prepared);
    if (rc != SQLITE_DONE)
        return Failure(db);
    outcome.Ok = true;
    outcome.Changes = sqlite3_changes(db);
    return outcome;
}

// What a statement of a client may do on a connection, as SQLite's authorizer asks it while the
// statement is prepared: every table it writes or reads, every function it calls, and anything else
// (schema changes, pragmas, transactions, attached files, recursion) only under grants of everything.
// A client's statement also runs no longer than a client waits for its answer.
class TAuthorizer {
public:
    // Installs itself on db for the statements prepared (and stepped) until it goes.
    TAuthorizer(sqlite3* db, const TSqlPolicy* policy) : m_db(db), m_policy(policy) {
        if (!m_policy)
            return;
        if (!m_policy->AllowsAll())
            sqlite3_set_authorizer(m_db, &TAuthorizer::Check, this);
        m_due = TClock::now() + kLongestStatement;
        sqlite3_progress_handler(m_db, kStepsBetweenLooks, &TAuthorizer::Overdue, this);
    }
    ~TAuthorizer() {
        sqlite3_set_authorizer(m_db, nullptr, nullptr);
        sqlite3_progress_handler(m_db, 0, nullptr, nullptr);
    }
    TAuthorizer(const TAuthorizer&) = delete;
    TAuthorizer& operator=(const TAuthorizer&) = delete;

    // Why a prepared statement may not run, beyond what the authorizer refused during its preparation;
    // empty when it may. A statement that writes must write a table granted (VACUUM asks the authorizer
    // nothing); one that only reads must be allowed to read; and one that inserts may not delete rows on
    // the way (a REPLACE, which the authorizer is not asked about) unless deletes are granted there.
    QByteArray Refusal(sqlite3_stmt* prepared) {
        if (!m_policy || m_policy->AllowsAll() || !m_refused.isEmpty() || !prepared)
            return m_refused;
        if (sqlite3_stmt_readonly(prepared))
            return m_policy->AllowsReading() ? QByteArray() : "a statement that only reads";
        if (!m_writes)
            return "a statement that changes no table granted";
        const std::set<QByteArray> inserted = m_inserted; // looking at the program asks the authorizer again
        const bool deletes = !inserted.empty() && DeletesRows(prepared);
        for (const QByteArray& table : inserted)
            if (deletes && !m_policy->Allows(TSqlKind::Delete, table))
                return "a replace of rows of " + table;
        return {};
    }

private:
    static constexpr std::chrono::seconds kLongestStatement{60};
    static constexpr int kStepsBetweenLooks = 10000;

    static int Overdue(void* self) { return TClock::now() > static_cast<TAuthorizer*>(self)->m_due ? 1 : 0; }

    // Whether the statement's program deletes rows (its bytecode, as EXPLAIN lists it).
    bool DeletesRows(sqlite3_stmt* prepared) {
        TOutcome failure;
        sqlite3_stmt* program = Prepare(m_db, "EXPLAIN " + QByteArray(sqlite3_sql(prepared)), {}, failure);
        bool deletes = !program; // what cannot be looked at is taken for the worst
        while (program && sqlite3_step(program) == SQLITE_ROW)
            deletes = deletes || qstrcmp(reinterpret_cast<const char*>(sqlite3_column_text(program, 1)), "Delete") == 0;
        sqlite3_finalize(program);
        return deletes;
    }

    static int Check(void* self, int action, const char* first, const char* second, const char*, const char*) {
        auto& authorizer = *static_cast<TAuthorizer*>(self);
        const QByteArray table = first ? QByteArray(first) : QByteArray();
        const auto grant = [&](TSqlKind kind, bool writes) {
            if (!authorizer.m_policy->Allows(kind, table))
                return authorizer.Deny(QByteArray(SqlKindName(kind)) + " on " + table);
            authorizer.m_writes = authorizer.m_writes || writes;
            return SQLITE_OK;
        };
        switch (action) {
        case SQLITE_INSERT:
            authorizer.m_inserted.insert(table);
            return grant(TSqlKind::Insert, true);
        case SQLITE_UPDATE:
            return grant(TSqlKind::Update, true);
        case SQLITE_DELETE:
            return grant(TSqlKind::Delete, true);
        case SQLITE_READ:
            return grant(TSqlKind::Select, false);
        case SQLITE_SELECT:
            // A SELECT, or VALUES of several rows: what it reads is asked for on its own, but one that
            // reads nothing can still make rows without end, so it needs grants that read.
            return authorizer.m_policy->AllowsReading() ? SQLITE_OK : authorizer.Deny("a select");
        case SQLITE_FUNCTION:
            return authorizer.m_policy->AllowsFunctions()
                       ? SQLITE_OK
                       : authorizer.Deny("a call of " + QByteArray(second ? second : "a function"));
        default:
            return authorizer.Deny("an action of kind " + QByteArray::number(action));
        }
    }
    int Deny(const QByteArray& what) {
        if (m_refused.isEmpty())
            m_refused = what;
        return SQLITE_DENY;
    }

    sqlite3* m_db;
    const TSqlPolicy* m_policy;      // null: the node's own statements, unchecked
    TClock::time_point m_due;        // of a client's statement
    bool m_writes = false;           // a write of a table granted was asked for
    std::set<QByteArray> m_inserted; // the tables the statement inserts into
    QByteArray m_refused;            // the first thing refused
};

// The result of a statement its policy refuses.
TOutcome Refused(const QByteArray& what) {
    TOutcome outcome = Failure(QByteArray::number(SQLITE_AUTH), what);
    outcome.Refused = true;
    return outcome;
}

// BEGIN (of any kind) or SAVEPOINT.
bool OpensTransaction(const QByteArray& statement) {
    const QByteArray keyword = StatementKeyword(statement);
    return keyword == "begin" || keyword == "savepoint";
}

sqlite3* OpenFile(const QString& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        const std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + path.toStdString() + ": " + why);
    }
    sqlite3_busy_timeout(db, int(kBusyTimeout.count()));
    // Readers then never wait for the writer.
    sqlite3_exec(db, "pragma journal_mode=wal", nullptr, nullptr, nullptr);
    // Statements that come from clients can neither corrupt the file on purpose, nor run functions a
    // schema names, nor reach other files, nor make values larger than a frame could carry.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, int(kMaxFrameLength));
    return db;
}

// The one connection that writes to a file for all the node's connections to it. SQLite lets one
// writer in at a time and its busy wait is not fair: under many writers one could wait past its
// time-out while others went in again and again. Here writes are run in the order they come.
class TSqliteWriter {
public:
    // The writer of a file, shared by every connection to it.
    static std::shared_ptr<TSqliteWriter> For(const QString& canonicalPath) {
        struct TRegistry {
            TMutex Mutex;
            std::map<QString, std::weak_ptr<TSqliteWriter>> Writers GUARDED_BY(Mutex);
        };
        static TRegistry registry;
        TLock lock(registry.Mutex);
        std::weak_ptr<TSqliteWriter>& slot = registry.Writers[canonicalPath];
        std::shared_ptr<TSqliteWriter> writer = slot.lock();
        if (!writer)
            slot = writer = std::make_shared<TSqliteWriter>(canonicalPath);
        return writer;
    }

    explicit TSqliteWriter(const QString& path) : m_path(path), m_thread([this] { Work(); }) {}
    ~TSqliteWriter() {
        {
            TLock lock(m_mutex);
            m_stopping = true;
        }
        m_queued.NotifyAll();
        m_thread.join();
    }
    TSqliteWriter(const TSqliteWriter&) = delete;
    TSqliteWriter& operator=(const TSqliteWriter&) = delete;

    // Runs a statement that writes, under policy (null: the node's own): waits for its turn, at most the
    // busy time-out, and for its end.
    TOutcome Run(const QByteArray& statement, const QList<QByteArray>& parameters, const TSqlPolicy* policy)
        EXCLUDES(m_mutex) {
        TRequest request;
        request.Statement = statement;
        request.Parameters = parameters;
        request.Policy = policy;
        request.Queued = TClock::now();
        TLock lock(m_mutex);
        m_queue.push_back(&request);
        m_queued.NotifyOne();
        while (!request.Done) {
            if (request.Started) {
                request.Ran.Wait(lock);
            } else if (!request.Ran.WaitUntil(lock, request.Queued + kBusyTimeout) && !request.Started) {
                std::erase(m_queue, &request); // a write ahead of it took all its time
                return Busy();
            }
        }
        return std::move(request.Outcome);
    }

private:
    struct TRequest {
        QByteArray Statement;
        QList<QByteArray> Parameters;
        const TSqlPolicy* Policy = nullptr; // the waiter's, alive while it waits
        TClock::time_point Queued;
        TOutcome Outcome;
        bool Started = false;
        bool Done = false;
        TCondition Ran; // only its own waiter wakes
    };

    static TOutcome Busy() { return Failure(QByteArray::number(SQLITE_BUSY), "database is locked"); }

    void Work() EXCLUDES(m_mutex) {
        sqlite3* db = nullptr; // this thread's
        QByteArray openFailure;
        try {
            db = OpenFile(m_path);
        } catch (const std::runtime_error& e) {
            openFailure = e.what();
            qWarning("no writes to %s: %s", qPrintable(m_path), e.what());
        }
        for (;;) {
            TRequest* request = nullptr;
            {
                TLock lock(m_mutex);
                while (m_queue.empty() && !m_stopping)
                    m_queued.Wait(lock);
                if (m_queue.empty())
                    break;
                request = m_queue.front();
                m_queue.pop_front();
                request->Started = true;
            }
            TOutcome outcome = db ? RunInTurn(db, *request) : Failure(QByteArray::number(SQLITE_CANTOPEN), openFailure);
            TLock lock(m_mutex);
            request->Outcome = std::move(outcome);
            request->Done = true;
            // Under the lock: the waiter may return and take the request away as soon as it is let go.
            request->Ran.NotifyOne();
        }
        sqlite3_close(db);
    }

    // The time waited in the queue counts against the statement's busy time-out.
    static TOutcome RunInTurn(sqlite3* db, const TRequest& request) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - request.Queued);
        if (waited >= kBusyTimeout)
            return Busy();
        sqlite3_busy_timeout(db, int((kBusyTimeout - waited).count()));
        // Checked again on this connection: it prepares the statement anew.
        TAuthorizer authorizer(db, request.Policy);
        TOutcome failure;
        sqlite3_stmt* prepared = Prepare(db, request.Statement, request.Parameters, failure);
        if (const QByteArray refusal = prepared ? authorizer.Refusal(prepared) : QByteArray(); !refusal.isEmpty()) {
            sqlite3_finalize(prepared);
            return Refused(refusal);
        }
        if (!prepared)
            return failure;
        TOutcome outcome = Step(db, prepared);
        // The writer serves every connection: a transaction of one must not stay open over the others'
        // writes. Those a connection opens itself run on it (see OpensTransaction).
        if (!sqlite3_get_autocommit(db)) {
            sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
            return Failure(QByteArray::number(SQLITE_MISUSE), "The statement would leave a transaction open.");
        }
        return outcome;
    }

    const QString m_path;
    TMutex m_mutex;
    TCondition m_queued; // a request, or the end
    std::deque<TRequest*> m_queue GUARDED_BY(m_mutex);
    bool m_stopping GUARDED_BY(m_mutex) = false;
    std::thread m_thread; // last: it starts on what is above
};

// A worker's connection: it reads on its own and hands what writes to the file's writer.
class TSqliteDatabase : public TSqlDatabase {
public:
    TSqliteDatabase(const QString& path, const char* schema) : m_db(OpenFile(path)) {
        if (schema && sqlite3_exec(m_db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
            const std::string why = sqlite3_errmsg(m_db);
            sqlite3_close(m_db);
            throw std::runtime_error("cannot prepare the database: " + why);
        }
        // A database in memory is the connection's own: it writes there itself.
        if (!path.isEmpty() && path != ":memory:")
            m_writer = TSqliteWriter::For(QFileInfo(path).canonicalFilePath());
    }
    ~TSqliteDatabase() override { sqlite3_close(m_db); }

    TSqlResult Execute(const QByteArray& statement, const TSqlPolicy& policy) override {
        TAuthorizer authorizer(m_db, &policy);
        TOutcome failure;
        const char* tail = nullptr;
        sqlite3_stmt* prepared = Prepare(m_db, statement, {}, failure, &tail);
        const QByteArray refusal = authorizer.Refusal(prepared);
        if (!refusal.isEmpty()) {
            sqlite3_finalize(prepared);
            return {false, 0, QByteArray::number(SQLITE_AUTH), refusal, true};
        }
        if (!prepared && !failure.ErrorCode.isEmpty())
            return {false, 0, failure.ErrorCode, failure.ErrorText};
        const QByteArray rest = QByteArray(tail).trimmed();
        if (!rest.isEmpty() && rest != ";") {
            sqlite3_finalize(prepared);
            return {false, 0, "1", "One statement at a time.", !policy.AllowsAll()};
        }
        const TOutcome outcome = Run(prepared, statement, {}, &policy);
        if (!sqlite3_get_autocommit(m_db)) {
            sqlite3_exec(m_db, "rollback", nullptr, nullptr, nullptr);
            return {false, 0, QByteArray::number(SQLITE_ERROR), kTransactionAcrossTasks};
        }
        return {outcome.Ok, outcome.Changes, outcome.ErrorCode, outcome.ErrorText, outcome.Refused};
    }

    TSqlRows Query(const QByteArray& statement, const QList<QByteArray>& parameters) override {
        TOutcome failure;
        sqlite3_stmt* prepared = Prepare(m_db, statement, parameters, failure);
        const TOutcome outcome =
            prepared || failure.ErrorCode.isEmpty() ? Run(prepared, statement, parameters, nullptr) : failure;
        return {outcome.Ok, outcome.ErrorText, outcome.Rows};
    }

private:
    // Writes go to the file's writer, except in a transaction of this connection's, whose statements
    // belong together, and the statements that open one. Connection state (temporary tables, attached
    // databases, last_insert_rowid, pragmas such as foreign_keys) is therefore only that of reads and
    // transactions. A transaction that reads before it writes may find the writer ahead of it and fail
    // at once with SQLITE_BUSY, as SQLite does; ours write first.
    TOutcome Run(sqlite3_stmt* prepared, const QByteArray& statement, const QList<QByteArray>& parameters,
                 const TSqlPolicy* policy) {
        if (!m_writer || !prepared || sqlite3_stmt_readonly(prepared) || !sqlite3_get_autocommit(m_db) ||
            OpensTransaction(statement))
            return Step(m_db, prepared);
        sqlite3_finalize(prepared);
        return m_writer->Run(statement, parameters, policy);
    }

    sqlite3* m_db;
    std::shared_ptr<TSqliteWriter> m_writer; // null for a database in memory
};

} // namespace

std::unique_ptr<TSqlDatabase> OpenSqliteDatabase(const QString& path, const char* schema) {
    return std::make_unique<TSqliteDatabase>(path, schema);
}
