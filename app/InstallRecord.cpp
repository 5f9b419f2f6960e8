/*
 * Gathers the machine's data into a record and turns such a record into one insert statement, with
 * each value passed through SqlTextLiteral on the way.
 */
#include "InstallRecord.h"

#include "HostNames.h"
#include "SystemInfo.h"
#include "_var.h"

#include <QDateTime>
#include <QLocale>

namespace {

// The separator of the user's time format, ":" when the format shows none.
QString TimeSeparator() {
    const QString format = QLocale().timeFormat(QLocale::ShortFormat);
    // Letters, quotes and blanks are passed over, so "HH.mm" yields "." and "h:mm AP" yields ":".
    for (const QChar c : format)
        if (!c.isLetter() && c != '\'' && !c.isSpace())
            return c;
    return ":";
}

} // namespace

TInstallRecord CurrentInstallRecord(const QString& channelCode) {
    const QString separator = TimeSeparator();
    TInstallRecord record;
    record.Computer = GetLocalComputerName();
    record.InstallationTime =
        QDateTime::currentDateTime().toString("yyyy-M-d hh" + separator + "mm" + separator + "ss");
    record.Ip = QString::fromLatin1(GetLocalIPv4Text());
    record.Ver = ShortestFloatText(ClientVersion);
    record.Oss = GetOsVersionText();
    record.Tgid = channelCode;
    return record;
}

QString SqlTextLiteral(QString value) {
    value.remove(QChar(0));
    return '\'' + value.replace('\'', "''") + '\'';
}

QString InstallStatement(const TInstallRecord& record) {
    // The order must match the column list below, since values are paired with columns by position
    // alone. Quoting also keeps a version such as "1,2" one value.
    const QString values[] = {record.Computer, record.InstallationTime, record.Ip, record.Ver, record.Oss, record.Tgid};
    QStringList literals;
    for (const QString& value : values)
        literals << SqlTextLiteral(value);
    return "insert into Table_installation(Computer,installation_time,ip,ver,oss,tgid) values(" + literals.join(',') +
           ")";
}
