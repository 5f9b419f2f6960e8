// The row that records an installation on the server: which machine, when,
// from where, which version, on which system and through which promotion
// channel, and the statement that inserts it.
#pragma once

#include <QString>

struct TInstallRecord {
    QString Computer;
    QString InstallationTime; // "yyyy-m-d hh:mm:ss", the user's time separator
    QString Ip;               // dotted text and one blank, or "0.0.0.0"
    QString Ver;              // the client's version, the user's decimal separator
    QString Oss;
    QString Tgid; // the promotion channel, may be empty
};

// This machine's record now.
TInstallRecord CurrentInstallRecord(const QString& channelCode);

// "insert into Table_installation(Computer,installation_time,ip,ver,oss,tgid) values(...)", each
// value an SQL text literal.
QString InstallStatement(const TInstallRecord& record);

// A value as an SQL text literal: in single quotes with embedded quotes doubled, so that nothing in
// it can end the literal. A NUL character, which would end the statement's text early, is left out.
QString SqlTextLiteral(QString value);
