/*
 * Turns a list of grants into a policy and answers whether that policy covers a kind of statement
 * on a table. Parse gathers two flags and a set of kind and table pairs; the Allows methods then
 * only look these up, with the flag for everything overriding the set. Table names are lowered
 * both when stored and when asked for, so names that differ only in case share a grant.
 */
#include "SqlPolicy.h"

#include <QList>
#include <algorithm>
#include <stdexcept>

namespace {

// Read both ways, by name in Parse and by kind in SqlKindName. The names stay in lower case
// because Parse compares them with lowered words.
constexpr std::pair<TSqlKind, const char*> kKinds[] = {{TSqlKind::Select, "select"},
                                                       {TSqlKind::Insert, "insert"},
                                                       {TSqlKind::Update, "update"},
                                                       {TSqlKind::Delete, "delete"}};

} // namespace

const char* SqlKindName(TSqlKind kind) {
    for (const auto& [known, name] : kKinds)
        if (known == kind)
            return name;
    return "?";
}

TSqlPolicy TSqlPolicy::Default() {
    return Parse("insert:Table_installation");
}

TSqlPolicy TSqlPolicy::All() {
    TSqlPolicy policy;
    policy.m_all = true;
    return policy;
}

TSqlPolicy TSqlPolicy::Parse(const QByteArray& text) {
    TSqlPolicy policy;
    QByteArray words = text;
    words.replace(',', ' ');
    for (const QByteArray& word : words.simplified().split(' ')) {
        const QByteArray lower = word.toLower();
        if (lower.isEmpty())
            continue;
        if (lower == "all") {
            policy.m_all = true;
            continue;
        }
        if (lower == "functions") {
            policy.m_functions = true;
            continue;
        }
        // The first colon splits: "insert:Table_installation" has it at 6, giving "insert" and
        // "table_installation". With no colon the index is -1, refused below like an empty kind.
        const qsizetype colon = lower.indexOf(':');
        const QByteArray kind = lower.left(colon), table = lower.mid(colon + 1);
        const auto known =
            std::find_if(std::begin(kKinds), std::end(kKinds), [&](const auto& entry) { return kind == entry.second; });
        if (colon <= 0 || table.isEmpty() || known == std::end(kKinds))
            throw std::runtime_error("\"" + word.toStdString() +
                                     "\" is no grant: KIND:TABLE (insert, select, update, delete), functions or all");
        policy.m_granted.insert({known->first, table});
    }
    // Text of only blanks and commas gets this far, since empty words are skipped.
    if (!policy.m_all && !policy.m_functions && policy.m_granted.empty())
        throw std::runtime_error("a database's grants name at least one: KIND:TABLE, functions or all");
    return policy;
}

bool TSqlPolicy::Allows(TSqlKind kind, const QByteArray& table) const {
    return m_all || m_granted.count({kind, table.toLower()}) > 0;
}

// A grant of functions or of writes alone does not count as reading.
bool TSqlPolicy::AllowsReading() const {
    return m_all || std::any_of(m_granted.begin(), m_granted.end(),
                                [](const auto& grant) { return grant.first == TSqlKind::Select; });
}
