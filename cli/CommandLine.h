// The command line of one freightdesk-cli command: its options, flags and
// positional arguments, checked against what the command accepts.
#pragma once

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

class CommandLine {
public:
    // options take a value (--key K); flags do not (--wire).
    CommandLine(const std::vector<std::string>& args, const std::set<std::string>& options,
                const std::set<std::string>& flags);

    bool Flag(const std::string& name) const { return m_flags.count(name) != 0; }
    std::optional<std::string> Option(const std::string& name) const;
    std::string RequiredOption(const std::string& name) const;
    const std::vector<std::string>& Positional() const { return m_positional; }
    // The one optional positional argument (a file name), or none.
    std::optional<std::string> OptionalFile() const;

private:
    std::map<std::string, std::string> m_options;
    std::set<std::string> m_flags;
    std::vector<std::string> m_positional;
};

// Binary-safe whole-stream input and output.
std::string ReadAll(const std::optional<std::string>& file);
void WriteAll(const std::string& bytes);
