#include "CommandLine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

CommandLine::CommandLine(const std::vector<std::string>& args, const std::set<std::string>& options,
                         const std::set<std::string>& flags) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() > 2 && arg.rfind("--", 0) == 0) {
            std::string name = arg.substr(2);
            std::optional<std::string> inlineValue;
            if (const size_t eq = name.find('='); eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name.resize(eq);
            }
            if (flags.count(name) && !inlineValue) {
                m_flags.insert(name);
            } else if (options.count(name)) {
                if (!inlineValue && i + 1 >= args.size())
                    throw CommandError("option --" + name + " needs a value");
                m_options[name] = inlineValue ? *inlineValue : args[++i];
            } else {
                throw CommandError("unknown option --" + name);
            }
        } else {
            m_positional.push_back(arg);
        }
    }
}

std::optional<std::string> CommandLine::Option(const std::string& name) const {
    const auto it = m_options.find(name);
    if (it == m_options.end())
        return std::nullopt;
    return it->second;
}

std::string CommandLine::RequiredOption(const std::string& name) const {
    if (auto value = Option(name))
        return *value;
    throw CommandError("option --" + name + " is required");
}

std::optional<std::string> CommandLine::OptionalFile() const {
    if (m_positional.size() > 1)
        throw CommandError("too many arguments");
    if (m_positional.empty() || m_positional[0] == "-")
        return std::nullopt;
    return m_positional[0];
}

std::string ReadAll(const std::optional<std::string>& file) {
    if (file) {
        std::ifstream in(*file, std::ios::binary);
        if (!in)
            throw CommandError("cannot open " + *file + ": " + std::strerror(errno));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string bytes;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
        bytes.append(buffer, n);
    if (std::ferror(stdin))
        throw CommandError("cannot read standard input");
    return bytes;
}

void WriteAll(const std::string& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0)
        throw CommandError("cannot write standard output");
}
