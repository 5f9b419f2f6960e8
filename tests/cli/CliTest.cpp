// The data tools as a user runs them: a real freightdesk-cli process, bytes in, bytes out.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// What one run of the tool left behind. The exit code is -1 when the process crashed, a value that
// matches neither the 0 nor the 1 the tests expect.
struct CliRun {
    int exitCode;
    QByteArray out;
    QByteArray err;
};

// Runs the tool once with the whole input on its standard input and collects both output streams.
// The variables, each written NAME=value, are added to the test's own environment, so whatever is
// set there reaches the tool too.
CliRun Cli(const QStringList& args, const QByteArray& input = {}, const QStringList& variables = {}) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Only the first equals sign separates: A=b=c sets A to b=c.
    for (const QString& variable : variables)
        environment.insert(variable.section('=', 0, 0), variable.section('=', 1));
    process.setProcessEnvironment(environment);
    process.start(FD_CLI_PATH, args);
    EXPECT_TRUE(process.waitForStarted());
    process.write(input);
    // Marks the end of the input. A tool that reads up to the end would otherwise wait until the
    // 30-second limit below.
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(30000));
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}

// For runs that must succeed: status 0 and nothing on standard error. It uses EXPECT because an
// ASSERT cannot leave a function that returns a value. The parcel and cipher tests pass --key
// through here, so those commands must not print the warning that connect gives for a secret.
QByteArray Ok(const QStringList& args, const QByteArray& input = {}) {
    const CliRun run = Cli(args, input);
    EXPECT_EQ(run.exitCode, 0) << args.join(' ').toStdString() << ": " << run.err.toStdString();
    EXPECT_TRUE(run.err.isEmpty());
    return run.out;
}

// Spelt exactly as decode prints it, final line break included, since the round trip compares
// bytes. The Id is 2^53 + 1, the first whole number a double cannot hold: it would come back as
// 9007199254740992 if it passed through one.
const QByteArray kAllTypes =
    R"({"fields":[{"name":"Int","type":6,"attr":1,"value":-7},{"name":"Id","type":7,"attr":2,"value":9007199254740993},)"
    R"({"name":"Flag","type":11,"attr":1,"value":true},{"name":"Raw","type":32,"attr":1,"value":"00ff10"},)"
    R"({"name":"Text","type":34,"attr":1,"value":"运价大全 V1.2"},{"name":"Bin","type":41,"attr":1,"value":""}]})"
    "\n";

// The README shows the tool's usage as the tool prints it, so the two cannot drift apart.
TEST(CliUsage, TheReadmeShowsWhatHelpPrints) {
    QFile readme(FD_README_PATH);
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    const QByteArray help = Ok({"--help"});
    ASSERT_TRUE(help.contains("upgrade-check"));
    EXPECT_TRUE(readme.readAll().contains("```\n" + help + "```\n")) << help.toStdString();
}

TEST(CliParcel, EncodesTheSingleIntegerExampleByteForByte) {
    const QByteArray image = Ok({"parcel", "encode"}, R"({"fields":[{"name":"A","type":6,"attr":1,"value":1}]})");
    // The image is 8 bytes, then the name filled with blanks to 30, then 14 bytes that end with
    // the value 1, low byte first: 52 in all. With --wire that length stands in front as decimal
    // digits and a carriage return. The wire example leaves out attr and gets the same bytes, so
    // attr is 1 unless stated.
    QByteArray expected = QByteArray::fromHex("0100000004000000") + "A" + QByteArray(29, ' ') +
                          QByteArray::fromHex("01060000000004000000"
                                              "01000000");
    EXPECT_EQ(image, expected);
    EXPECT_EQ(Ok({"parcel", "encode", "--wire"}, R"({"fields":[{"name":"A","type":6,"value":1}]})"), "52\r" + expected);
    EXPECT_EQ(Ok({"parcel", "decode"}, image), QByteArray(R"({"fields":[{"name":"A","type":6,"attr":1,"value":1}]})"
                                                          "\n"));
}

TEST(CliParcel, RoundTripsItsOwnOutput) {
    for (const QStringList& flags : {QStringList{}, QStringList{"--wire"}}) {
        const QByteArray image = Ok(QStringList{"parcel", "encode"} + flags, kAllTypes);
        const QByteArray json = Ok(QStringList{"parcel", "decode"} + flags, image);
        EXPECT_EQ(json, kAllTypes);
        EXPECT_EQ(Ok(QStringList{"parcel", "encode"} + flags, json), image);
    }
}

TEST(CliParcel, CipherFieldsShowTheirPlainTextUnderTheKey) {
    const QByteArray input =
        R"({"fields":[{"name":"SystemFlag","cipher":"Task_Request"},{"name":"Bytes","cipher":"\u0001\u00ff"}]})";
    const QByteArray image = Ok({"parcel", "encode", "--key", "TransferKey"}, input);
    const QByteArray shown = Ok({"parcel", "decode", "--key", "TransferKey"}, image);
    EXPECT_TRUE(shown.contains(R"("plain":"Task_Request")")) << shown.constData();
    // A wrong key is not reported as an error: the run still succeeds with an empty error stream
    // and just does not show the text. Without a key, decode adds no plain member at all.
    EXPECT_FALSE(Ok({"parcel", "decode", "--key", "OtherKey"}, image).contains("Task_Request"));
    EXPECT_FALSE(Ok({"parcel", "decode"}, image).contains("plain"));
}

TEST(CliParcel, RejectsBadInputWithAMessage) {
    // Some rows sit right at a limit: 7 bytes are one short of the 8 that open an image, and
    // 4294967296 is 2^32, one more than 32 bits can hold. An empty --key is refused, although
    // leaving --key out is allowed.
    const struct {
        QStringList args;
        QByteArray input;
        const char* message;
    } cases[] = {
        {{"parcel", "decode"}, QByteArray(7, '\0'), "not a parcel image"},
        {{"parcel", "decode", "--wire"}, "53\r" + QByteArray(52, '\0'), "announces 53 bytes but holds 52"},
        {{"parcel", "encode"}, "{", "invalid JSON"},
        {{"parcel", "encode"}, R"({"fields":[{"name":"A","type":6,"value":4294967296}]})", "out of range"},
        {{"parcel", "encode"}, R"({"fields":[{"name":"A","type":32,"value":"xyz"}]})", "hex string"},
        {{"parcel", "encode"}, R"({"fields":[{"name":"A","type":99,"value":1}]})", "unknown type 99"},
        {{"parcel", "encode", "--key", ""}, R"({"fields":[]})", "Key must be between 1 and 56 bytes"},
        {{"parcel", "frobnicate"}, "", "usage"},
        {{"parcel", "decode", "--nope"}, "", "unknown option --nope"},
        {{"nonsense"}, "", "unknown command"},
    };
    for (const auto& c : cases) {
        const CliRun run = Cli(c.args, c.input);
        EXPECT_EQ(run.exitCode, 1) << c.message;
        EXPECT_TRUE(run.out.isEmpty()) << c.message;
        EXPECT_TRUE(run.err.contains(c.message)) << run.err.toStdString();
    }
}

TEST(CliCipher, RoundTripsBytesAndRefusesGarbage) {
    // The length is given because the text holds a NUL, and the last byte, 8, looks like padding.
    // The 14 bytes are padded to 16, which make 22 characters, and the tool adds a line break.
    const QByteArray plain("binary\0bytes\x01\x08", 14);
    const QByteArray text = Ok({"cipher", "encrypt", "--key", "k"}, plain);
    EXPECT_EQ(text.size(), 22 + 1);
    EXPECT_EQ(Ok({"cipher", "decrypt", "--key", "k"}, text), plain);
    const CliRun bad = Cli({"cipher", "decrypt", "--key", "k"}, "ab=cd");
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_TRUE(bad.err.contains("Blowfish: Error converting from Base64 - invalid character"));
    EXPECT_EQ(Cli({"cipher", "encrypt"}, "x").exitCode, 1);
}

TEST(CliCipher, LongInputFromAPipeRoundTrips) {
    QByteArray plain(300'000, Qt::Uninitialized); // several pieces of the stream, and not a whole number of them
    for (qsizetype i = 0; i < plain.size(); ++i)
        plain[i] = char((i * 31 + i / 7) & 0xff);
    const QByteArray text = Ok({"cipher", "encrypt", "--key", "k3y"}, plain);
    ASSERT_TRUE(text.endsWith('\n'));
    // 300000 is a whole number of blocks and still gets one more of padding: 37501 blocks, 300008
    // bytes. 100002 full groups of three give 400008 characters, the 2 bytes left over give 3, and
    // the line break makes 400012.
    EXPECT_EQ(text.size(), (plain.size() / 8 + 1) * 8 / 3 * 4 + 3 + 1); // one line: 300008 bytes as text
    EXPECT_EQ(Ok({"cipher", "decrypt", "--key", "k3y"}, text), plain);

    // Deciphering streams: a fault far into the text ends the tool with status 1 after what came
    // before it was written, as a stream tool does.
    QByteArray damaged = text;
    damaged[200'000] = '!';
    const CliRun broken = Cli({"cipher", "decrypt", "--key", "k3y"}, damaged);
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_TRUE(broken.err.contains("invalid character")) << broken.err.toStdString();
    // The 200000 characters ahead of the fault carry 150000 bytes. The output has to stay below
    // that and be a true beginning of the plain text.
    EXPECT_LT(broken.out.size(), 200'000 * 3 / 4);
    EXPECT_TRUE(plain.startsWith(broken.out));
}

TEST(CliOptions, EachBadValueNamesItsOption) {
    const struct {
        QStringList args;
        const char* message;
    } cases[] = {
        {{"sql", "--target-node", "n", "--db", "d", "--timeout", "soon", "select 1"},
         "--timeout needs a whole number from 1 to 300, not \"soon\""},
        {{"ini-read", "--target-node", "n", "--file", "f", "--section", "s", "--key", "k", "--timeout", "301"},
         "--timeout needs a whole number from 1 to 300"},
        {{"--codepage", "cp936", "json"}, "--codepage needs a whole number"},
        {{"connect", "--msg-port", "5882x"}, "--msg-port needs a whole number from 1 to 65535"},
        {{"connect", "--task-port", "70000"}, "--task-port needs a whole number from 1 to 65535"},
        {{"connect", "--password", "p", "--password-file", "f"}, "give --password or --password-file, not both"},
        {{"connect", "--password-file", "/no/such/file"}, "cannot open /no/such/file"},
    };
    for (const auto& c : cases) {
        const CliRun run = Cli(c.args);
        EXPECT_EQ(run.exitCode, 1) << c.args.join(' ').toStdString();
        EXPECT_TRUE(run.err.contains(c.message)) << c.args.join(' ').toStdString() << ": " << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty());
    }
}

// Secrets on a command line can be read by every user of the machine: the tool says so, and takes them
// from files and variables without a word.
TEST(CliOptions, SecretsOnTheCommandLineAreWarnedOf) {
    QTemporaryDir dir;
    QFile key(dir.filePath("key"));
    ASSERT_TRUE(key.open(QIODevice::WriteOnly));
    key.write("5e1f0a93c7d24\n");
    key.close();
    // Nothing is expected to listen on port 1 of the local machine, so each run ends with status 1
    // whether or not it warns; the warning itself is looked for in the error text.
    const QStringList nowhere{"connect",     "--host", "127.0.0.1",  "--node", "china",
                              "--addr-port", "1",      "--msg-port", "1",      "--task-port",
                              "1",           "--user", "u"};
    const struct {
        QStringList args;
        QStringList variables;
        const char* warning; // empty: none
    } cases[] = {
        {{"--password", "p"}, {}, "--password puts a secret on the command line"},
        {{"--key", "k"}, {}, "--key puts a secret on the command line"},
        {{"--transfer-key", "k"}, {}, "--transfer-key puts a secret on the command line"},
        {{"--transfer-key-file", key.fileName()}, {"FD_PASSWORD=p"}, ""},
        {{}, {"FD_PASSWORD=p", "FD_TRANSFER_KEY=k"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CliRun run = Cli(nowhere + c.args, {}, c.variables);
        EXPECT_EQ(run.exitCode, 1) << "nothing listens there";
        if (*c.warning)
            EXPECT_TRUE(run.err.contains(c.warning)) << run.err.toStdString();
        else
            EXPECT_FALSE(run.err.contains("secret")) << run.err.toStdString();
    }
}

TEST(CliCompress, BothFormsRoundTrip) {
    QByteArray plain;
    for (int i = 0; i < 5000; ++i)
        plain += "rate " + QByteArray::number(i % 97) + (i % 13 ? " " : "\n");
    for (const char* mode : {"gzip", "lzo"}) {
        const QByteArray packed = Ok({"compress", "--mode", mode}, plain);
        EXPECT_LT(packed.size(), plain.size() / 2) << mode;
        EXPECT_EQ(Ok({"decompress", "--mode", mode}, packed), plain) << mode;
        EXPECT_EQ(Cli({"decompress", "--mode", mode}, "garbage!").exitCode, 1) << mode;
    }
    // The length 8 is needed because the second byte is NUL. The literal is split because \x16
    // followed directly by abcde would be read as one longer hex escape.
    EXPECT_EQ(Ok({"compress", "--mode", "lzo"}, "abcde"), QByteArray("\x05\x00\x16"
                                                                     "abcde",
                                                                     8));
    EXPECT_EQ(Cli({"compress", "--mode", "zip"}, "x").exitCode, 1);
}

TEST(CliJson, PrintsTheCompactTextOrTheParseError) {
    // The input is looser than JSON: bare names, single quotes, => for the colon, a semicolon
    // between members, a trailing comma and a comment. The output quotes the text x and the name b
    // c, which has a blank, but leaves the name a bare.
    EXPECT_EQ(Ok({"json"}, "{a:1; 'b c'=>[x,], // note\n}"), QByteArray("{a:1,\"b c\":[\"x\"]}\n"));
    const CliRun bad = Cli({"json"}, "{");
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_TRUE(bad.err.contains("A TMwJson must end with \"}\" at character 3 of {"));
}

TEST(CliCodePage, NamesAndTextsFollowTheCodePage) {
    const QByteArray json = R"({"fields":[{"name":"T","type":34,"attr":1,"value":"é"}]})";
    const QByteArray image = Ok({"--codepage", "1252", "parcel", "encode"}, json);
    // 1252 is 04E4 in hexadecimal: the image carries the number of the chosen code page.
    EXPECT_TRUE(image.contains("04E4"));
    EXPECT_EQ(Cli({"--codepage", "12345", "json"}, "{}").exitCode, 1);
}

} // namespace
