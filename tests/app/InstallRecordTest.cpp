// The installation's row and its statement.
#include "InstallRecord.h"
#include "_var.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

// The statement of the installation's row, with the example machine of the record's description.
TEST(InstallRecord, TheStatementQuotesEveryValueAsText) {
    const TInstallRecord example{
        "PC01", "2014-12-5 09:03:07", "192.168.1.5 ", "1.201", "Windows XP 5.1 (Build 2600: Service Pack 3)", "1001"};
    EXPECT_EQ(InstallStatement(example),
              "insert into Table_installation(Computer,installation_time,ip,ver,oss,tgid) "
              "values('PC01','2014-12-5 09:03:07','192.168.1.5 ','1.201','Windows XP 5.1 (Build 2600: Service Pack "
              "3)','1001')");
    const struct {
        QString value, literal;
    } cases[] = {
        {"", "''"},
        {"O'Brien's PC", "'O''Brien''s PC'"},
        {"'); drop table Table_installation; --", "'''); drop table Table_installation; --'"},
        {QString("a") + QChar(0) + "b", "'ab'"}, // a NUL would end the statement's text early
        {"back\\slash \"double\"", "'back\\slash \"double\"'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SqlTextLiteral(c.value), c.literal) << c.value.toStdString();
}

TEST(InstallRecord, ThisMachinesRecordHasTheRecordsShapes) {
    const TInstallRecord record = CurrentInstallRecord("T-0042");
    EXPECT_FALSE(record.Computer.isEmpty());
    // Month and day without a leading zero, a 24-hour clock.
    EXPECT_TRUE(QRegularExpression("^\\d{4}-[1-9]\\d?-[1-9]\\d? \\d{2}.\\d{2}.\\d{2}$")
                    .match(record.InstallationTime)
                    .hasMatch())
        << record.InstallationTime.toStdString();
    EXPECT_TRUE(record.Ip == "0.0.0.0" || record.Ip.endsWith(' ')) << record.Ip.toStdString();
    EXPECT_EQ(QString(record.Ver).replace(QLocale::system().decimalPoint(), "."), "1.201");
    EXPECT_EQ(record.Tgid, "T-0042");
}

} // namespace
