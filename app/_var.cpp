#include "_var.h"

#include "ShellOpen.h"
#include "frmshowmsg.h"

#include <QLocale>

QString AppPath;
QString ChannelCode;
QPointer<Tfrm_showmsg> frm_showmsg;

QString FormatVersion(double version, const QString& pattern) {
    // The pattern is a literal prefix followed by "0.0…": its decimals decide the precision.
    const qsizetype number = pattern.indexOf("0");
    const qsizetype point = pattern.indexOf('.', number);
    const int decimals = point < 0 ? 0 : int(pattern.size() - point - 1);
    return pattern.left(number) + QString::number(version, 'f', decimals);
}

QString ShortestFloatText(double value) {
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

bool OpenInShell(const QString& target) {
    return ShellOpen(target, ShowCommand::Normal);
}
