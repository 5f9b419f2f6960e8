/*
 * Holds the program-wide variables and offers helpers for version texts, single SQL statements and
 * web addresses. Version texts pass through a form with '.': writing puts the locale's separator
 * in last, reading takes it out first. RunSql borrows a pooled accessor, sets it up for the given
 * connection and hands it back on every way out.
 */
#include "_var.h"

#include "DbAccessor.h"
#include "ShellOpen.h"
#include "UserConnection.h"
#include "frmmsg.h"
#include "frmshowmsg.h"
#include "frmupgrade.h"

#include <cmath>
#include <stdexcept>

QString AppPath;
QString ChannelCode;
// A QPointer turns null when its window is destroyed, so a null test before use also catches a
// window that is gone.
QPointer<Tfrm_showmsg> frm_showmsg;
QPointer<Tfrm_msg> frm_msg;
QPointer<Tfrm_upgrade> frm_upgrade;

namespace {

// A number written with '.' as written with the locale's decimal separator.
QString WithDecimalPoint(QString text, const QLocale& locale) {
    return text.replace('.', locale.decimalPoint());
}

} // namespace

QString FormatVersion(double version, const QString& pattern, const QLocale& locale) {
    // The pattern is a literal prefix followed by "0.0…": its decimals decide the precision.
    const qsizetype number = pattern.indexOf("0");
    // In "V0.0" the first 0 is at 1 and the point at 2, so 4 - 2 - 1 = 1 decimal, and 1.201
    // becomes "V1.2". A pattern without a point gives no decimals.
    const qsizetype point = pattern.indexOf('.', number);
    const int decimals = point < 0 ? 0 : int(pattern.size() - point - 1);
    return pattern.left(number) + WithDecimalPoint(QString::number(version, 'f', decimals), locale);
}

QString ShortestFloatText(double value, const QLocale& locale) {
    return WithDecimalPoint(QString::number(value, 'g', QLocale::FloatingPointShortest), locale);
}

double VersionNumber(const QString& text, const QLocale& locale) {
    QString number = text.trimmed();
    // With ',' as the separator, "1,201" and "1.201" both read as 1.201; with '.', the comma stays
    // and the text is refused.
    number.replace(locale.decimalPoint(), ".");
    // Read in the C locale, which knows only '.', and without its group separator ','.
    QLocale plain = QLocale::c();
    plain.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double value = plain.toDouble(number, &ok);
    // A text such as "inf" can parse without error, so finiteness is tested as well.
    if (!ok || !std::isfinite(value))
        throw std::runtime_error("'" + text.toStdString() + "' is not a valid floating point value");
    return value;
}

bool RunSql(TDBAPool& pool, TUserConnection& connection, const QString& sql, QString& errorText) {
    TDBAccessor* accessor = pool.BorrowAccessor();
    if (!accessor) {
        errorText = "No database accessor is free.";
        return false;
    }
    // Declared only after the null test, so its destructor always has an accessor to return, also
    // when a call below throws.
    struct TGiveBack {
        TDBAPool& Pool;
        TDBAccessor* Accessor;
        ~TGiveBack() { Pool.ReturnAccessor(Accessor); }
    } giveBack{pool, accessor};
    accessor->SetUserConnection(&connection);
    accessor->SetTargetNodeId(connection.UserNodeId());
    accessor->SetTargetDatabaseId(RemoteDatabaseId);
    accessor->EnableBCD = false;
    int rows = 0;
    errorText.clear();
    if (accessor->ExecuteSQL(sql, rows))
        return true;
    QByteArray code, text;
    // Must be read before the return, while the accessor is still borrowed; the code is fetched
    // along with the text but not passed on.
    accessor->GetLastErrorInfo(code, text);
    errorText = QString::fromUtf8(text);
    return false;
}

bool OpenInShell(const QString& target) {
    return ShellOpen(target, ShowCommand::Normal);
}
