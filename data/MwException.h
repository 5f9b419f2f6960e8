// The base exception class of the data layer and the session above it: an
// exception carries only its fixed message, as the protocol's callers expect.
#pragma once

#include <exception>
#include <string>

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }
    const std::string& Message() const noexcept { return m_message; }

private:
    std::string m_message;
};

// The conversion error raised when text does not convert (Base64 text, hex pairs).
class EConvertError : public Exception {
public:
    using Exception::Exception;
};
