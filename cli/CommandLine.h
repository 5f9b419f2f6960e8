// The command line of one freightdesk-cli command: its options, flags and
// positional arguments, checked against what the command accepts.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// A command's failure: its text goes to stderr and the tool exits with status 1.
class CommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a command's QCoreApplication is made with: it keeps argc and argv for its whole life, so
// these are declared before it.
struct TAppArguments {
    int Argc = 1;
    char Name[16] = "freightdesk-cli";
    char* Argv[2] = {Name, nullptr};
};

class CommandLine {
public:
    // options take a value (--key K); flags do not (--wire).
    CommandLine(const std::vector<std::string>& args, const std::set<std::string>& options,
                const std::set<std::string>& flags);

    bool Flag(const std::string& name) const { return m_flags.count(name) != 0; }
    std::optional<std::string> Option(const std::string& name) const;
    std::string RequiredOption(const std::string& name) const;
    // A whole number from min to max; any other value is an error that names the option.
    std::optional<int> IntOption(const std::string& name, int min, int max) const;
    const std::vector<std::string>& Positional() const { return m_positional; }
    // The one optional positional argument (a file name), or none.
    std::optional<std::string> OptionalFile() const;

private:
    std::map<std::string, std::string> m_options;
    std::set<std::string> m_flags;
    std::vector<std::string> m_positional;
};

// A whole number from min to max in text, or an error naming what it is for (e.g. "--timeout").
int ParseInt(const std::string& text, int min, int max, const std::string& what);

// Binary-safe whole-stream input and output, without intermediate copies: a file (or standard input
// redirected from one) is read into a buffer of its size in one go, a pipe into one that doubles.
QByteArray ReadAll(const std::optional<std::string>& file);
// Hands the input on in pieces of up to 64 KiB, for tools that need not hold all of it.
void ReadInPieces(const std::optional<std::string>& file, const std::function<void(QByteArrayView)>& take);
void WriteAll(QByteArrayView bytes);
