#pragma once

// Sets environment variables for as long as it lives, then puts back what
// was there before: a variable that was unset is unset again.

#include <QByteArray>
#include <QList>
#include <QtGlobal>

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment() {
        for (auto saved = FSaved.crbegin(); saved != FSaved.crend(); ++saved)
            Apply(saved->name, saved->value);
    }
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

    // A null value unsets the variable; an empty one sets it empty.
    void Set(const char *name, const QByteArray &value) {
        FSaved.append({name, qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray()});
        Apply(name, value);
    }

private:
    static void Apply(const char *name, const QByteArray &value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    struct Saved {
        const char *name;
        QByteArray value;
    };
    QList<Saved> FSaved;
};
