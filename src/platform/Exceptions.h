#pragma once

#include <QString>
#include <exception>

// An error with a message for the user. Errors travel up to the component
// that started the work, which hands the message to its error event.
class Exception : public std::exception {
public:
    explicit Exception(QString message)
        : FMessage(std::move(message))
        , FMessageUtf8(FMessage.toUtf8()) {}

    const QString &Message() const { return FMessage; }
    const char *what() const noexcept override { return FMessageUtf8.constData(); }

private:
    QString FMessage;
    QByteArray FMessageUtf8;
};

// A value was taken as a kind it is not.
class EInvalidCast : public Exception {
public:
    EInvalidCast()
        : Exception(QStringLiteral("Ungültige Typumwandlung")) {}
};
