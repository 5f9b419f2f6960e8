/*
 * Sorts a command's arguments into options, flags and positionals, and moves raw bytes between
 * files, standard input and standard output. The constructor rejects unknown names and missing
 * values at once, while ranges, required options and the number of positionals are checked when a
 * command asks for them. Input and output use file descriptors directly, so binary data passes
 * unchanged. Failures are raised as CommandError.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// For example, with "key" as an option and "wire" as a flag, {"--key=a=b", "--wire", "in.bin"}
// gives key "a=b", the flag wire and one positional. A repeated option keeps its last value.
CommandLine::CommandLine(const std::vector<std::string>& args, const std::set<std::string>& options,
                         const std::set<std::string>& flags) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "--", a lone "-" and single-dash words such as "-x" all fail this test and become
        // positionals.
        if (arg.size() > 2 && arg.rfind("--", 0) == 0) {
            std::string name = arg.substr(2);
            std::optional<std::string> inlineValue;
            if (const size_t eq = name.find('='); eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name.resize(eq);
            }
            // A flag written with a value, such as --wire=1, does not match here and ends as an
            // unknown option unless options has that name too.
            if (flags.count(name) && !inlineValue) {
                m_flags.insert(name);
            } else if (options.count(name)) {
                if (!inlineValue && i + 1 >= args.size())
                    throw CommandError("option --" + name + " needs a value");
                // Takes the next argument whatever it looks like, even one starting with "--", and
                // moves i past it so that it is not read twice.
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

// A single "-" counts as no file, which the readers below take as standard input.
std::optional<std::string> CommandLine::OptionalFile() const {
    if (m_positional.size() > 1)
        throw CommandError("too many arguments");
    if (m_positional.empty() || m_positional[0] == "-")
        return std::nullopt;
    return m_positional[0];
}

// "12x", " 12" and "+5" fail the digit test. An empty text or a lone "-" passes it, but then stoll
// throws, as it does on overflow, and used stays 0 and the value is refused.
int ParseInt(const std::string& text, int min, int max, const std::string& what) {
    size_t used = 0;
    long long value = 0;
    // Digits with an optional minus, nothing around them.
    const bool digits = text.find_first_not_of("0123456789", text.starts_with('-') ? 1 : 0) == std::string::npos;
    try {
        value = digits ? std::stoll(text, &used) : 0;
    } catch (const std::exception&) {
        used = 0;
    }
    if (!digits || text.empty() || used != text.size() || value < min || value > max)
        throw CommandError(what + " needs a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                           ", not \"" + text + "\"");
    // The value lies between two ints by now, so the narrowing loses nothing.
    return int(value);
}

std::optional<int> CommandLine::IntOption(const std::string& name, int min, int max) const {
    if (auto value = Option(name))
        return ParseInt(*value, min, max, "--" + name);
    return std::nullopt;
}

namespace {

// The input's descriptor, closed when it is a file this tool opened.
class TInput {
public:
    explicit TInput(const std::optional<std::string>& file)
        : m_name(file ? *file : "standard input"),
          m_fd(file ? open(file->c_str(), O_RDONLY | O_CLOEXEC) : STDIN_FILENO), m_owned(file.has_value()) {
        if (m_fd < 0)
            throw CommandError("cannot open " + m_name + ": " + std::strerror(errno));
    }
    ~TInput() {
        if (m_owned)
            close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    TInput(const TInput&) = delete;
    TInput& operator=(const TInput&) = delete;

    // The bytes left in a regular file, or -1 for a pipe or terminal.
    qsizetype Remaining() const {
        struct stat info {};
        if (fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode))
            return -1;
        // Counts from the current offset, since redirected input may be partly consumed: a file of
        // 1000 bytes at offset 200 has 800 left. An offset past the end gives 0.
        return std::max<qsizetype>(info.st_size - std::max<off_t>(lseek(m_fd, 0, SEEK_CUR), 0), 0);
    }
    // Up to size bytes into dest; 0 at the end.
    qsizetype Read(char* dest, qsizetype size) {
        // A read interrupted by a signal before it got any data is simply tried again.
        for (;;) {
            const ssize_t n = read(m_fd, dest, size_t(size));
            if (n >= 0)
                return n;
            if (errno != EINTR)
                throw CommandError("cannot read " + m_name + ": " + std::strerror(errno));
        }
    }

private:
    std::string m_name;
    int m_fd;
    bool m_owned;
};

} // namespace

QByteArray ReadAll(const std::optional<std::string>& file) {
    TInput input(file);
    // One byte more than a regular file holds, so that the read which meets its end needs no room.
    const qsizetype remaining = input.Remaining();
    // A file of 1000 bytes gets 1001: the first read can fill 1000 and the next, offered one byte,
    // returns 0. Should the file grow meanwhile, the buffer doubles as for a pipe.
    QByteArray bytes(remaining >= 0 ? remaining + 1 : 65536, Qt::Uninitialized);
    qsizetype used = 0;
    for (;;) {
        if (used == bytes.size())
            bytes.resize(bytes.size() * 2);
        const qsizetype n = input.Read(bytes.data() + used, bytes.size() - used);
        if (n == 0)
            break;
        used += n;
    }
    bytes.truncate(used);
    return bytes;
}

void ReadInPieces(const std::optional<std::string>& file, const std::function<void(QByteArrayView)>& take) {
    TInput input(file);
    char piece[1 << 16];
    // Errors throw, so only the end of input yields the 0 that stops the loop. The view points
    // into piece, which the next read overwrites; take must copy what it wants to keep.
    while (const qsizetype n = input.Read(piece, sizeof piece))
        take(QByteArrayView(piece, n));
}

void WriteAll(QByteArrayView bytes) {
    std::fflush(stdout); // what was printed before goes first
    const char* next = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        // May accept fewer bytes than offered, for instance on a pipe, so the loop goes on from
        // where it stopped.
        const ssize_t n = write(STDOUT_FILENO, next, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw CommandError(std::string("cannot write standard output: ") + std::strerror(errno));
        if (n == 0)
            throw CommandError("cannot write standard output");
        next += n;
        left -= n;
    }
}
