// What the clients may run on a database of task 107. Every copy of the client
// carries its account, so a database grants by default exactly what the client
// sends, an insert of literal values into Table_installation, and an operator
// widens that on purpose: kinds of statement per table, calls of functions, or
// everything on a network that is trusted. The engines enforce it: SQLite
// with its authorizer, PostgreSQL by the plan of the statement (and the role
// the node connects as).
#pragma once

#include <QByteArray>
#include <set>
#include <utility>

enum class TSqlKind { Select, Insert, Update, Delete };

class TSqlPolicy {
public:
    // What the deployed client needs: insert into Table_installation.
    static TSqlPolicy Default();
    // Everything: the node's own statements, or a database an operator opened to a trusted network.
    static TSqlPolicy All();
    // "KIND:TABLE" (kind insert, select, update or delete), "functions" and "all", separated by commas or
    // blanks; raises std::runtime_error naming what it cannot read.
    static TSqlPolicy Parse(const QByteArray& text);

    bool AllowsAll() const { return m_all; }
    bool AllowsFunctions() const { return m_all || m_functions; }
    bool Allows(TSqlKind kind, const QByteArray& table) const;
    // Whether a statement that only reads may run at all (it grants a select on some table).
    bool AllowsReading() const;
    // The database's own error texts reach the clients, not only the node's log.
    bool DetailedErrors = false;

private:
    bool m_all = false;
    bool m_functions = false;
    std::set<std::pair<TSqlKind, QByteArray>> m_granted; // tables in lower case
};

const char* SqlKindName(TSqlKind kind);
