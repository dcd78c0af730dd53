#pragma once

#include <QString>
#include <QStringView>
#include <memory>
#include <vector>

class TJSONValue;

// Frees a value unless it is one of the shared constants true, false and null,
// which hold no state and live as long as the program.
struct TJSONValueDeleter {
    void operator()(TJSONValue *value) const;
};

// The JSON value model. Every value is owned by its parent (the array or the
// member that holds it); the root is owned by whoever parsed it.
using TJSONValuePtr = std::unique_ptr<TJSONValue, TJSONValueDeleter>;

template <typename T, typename... Args> TJSONValuePtr MakeJSONValue(Args &&...args) {
    return TJSONValuePtr(new T(std::forward<Args>(args)...));
}

class TJSONValue {
public:
    virtual ~TJSONValue() = default;
    TJSONValue(const TJSONValue &) = delete;
    TJSONValue &operator=(const TJSONValue &) = delete;

    // Compact JSON text. Strings are put between double quotes with a
    // backslash before every inner double quote and nothing else changed.
    QString ToString() const;
    // The plain text: a string's text, a number's literal, "true", "false",
    // "null"; empty for an object or an array.
    virtual QString Value() const { return {}; }
    // The estimated byte size of the compact text (every string character
    // counted at six bytes), clamped to the largest 32-bit value.
    qint32 EstimatedByteSize() const;

    virtual void AppendTo(QString &text) const = 0;
    virtual qint64 EstimatedSize64() const = 0;

    // True for the shared constants, which nobody frees.
    bool IsSharedConstant() const { return FSharedConstant; }

protected:
    TJSONValue() = default;
    void MarkShared() { FSharedConstant = true; }
    // Lets a member's name live inside its member.
    TJSONValue(TJSONValue &&) = default;
    TJSONValue &operator=(TJSONValue &&) = default;

private:
    bool FSharedConstant = false;
};

class TJSONString : public TJSONValue {
public:
    explicit TJSONString(QString value)
        : FValue(std::move(value)) {}
    QString Value() const override { return FValue; }
    const QString &Text() const { return FValue; }
    void AppendTo(QString &text) const override;
    qint64 EstimatedSize64() const override { return 6 * qint64(FValue.size()) + 2; }

private:
    QString FValue;
};

class TJSONNumber : public TJSONValue {
public:
    // The literal exactly as written in the document.
    explicit TJSONNumber(QString literal)
        : FLiteral(std::move(literal)) {}
    QString Value() const override { return FLiteral; }
    void AppendTo(QString &text) const override { text += FLiteral; }
    qint64 EstimatedSize64() const override { return FLiteral.size(); }

private:
    QString FLiteral;
};

class TJSONTrue : public TJSONValue {
public:
    TJSONTrue() = default;
    // The constant that parsed documents share.
    static TJSONValuePtr Shared();
    QString Value() const override { return QStringLiteral("true"); }
    void AppendTo(QString &text) const override { text += QLatin1String("true"); }
    qint64 EstimatedSize64() const override { return 4; }
};

class TJSONFalse : public TJSONValue {
public:
    TJSONFalse() = default;
    // The constant that parsed documents share.
    static TJSONValuePtr Shared();
    QString Value() const override { return QStringLiteral("false"); }
    void AppendTo(QString &text) const override { text += QLatin1String("false"); }
    qint64 EstimatedSize64() const override { return 5; }
};

class TJSONNull : public TJSONValue {
public:
    TJSONNull() = default;
    // The constant that parsed documents share.
    static TJSONValuePtr Shared();
    QString Value() const override { return QStringLiteral("null"); }
    void AppendTo(QString &text) const override { text += QLatin1String("null"); }
    qint64 EstimatedSize64() const override { return 4; }
};

class TJSONArray : public TJSONValue {
public:
    TJSONArray() = default;
    int Count() const { return int(FElements.size()); }
    TJSONValue *Items(int index) const { return FElements.at(index).get(); }
    void Add(TJSONValuePtr element) { FElements.push_back(std::move(element)); }
    void Reserve(int count) { FElements.reserve(std::size_t(count)); }
    void AppendTo(QString &text) const override;
    qint64 EstimatedSize64() const override;

private:
    std::vector<TJSONValuePtr> FElements;
};

// One member of an object: a name and the value it owns.
class TJSONPair {
public:
    TJSONPair(QString name, TJSONValuePtr value)
        : FJsonString(std::move(name))
        , FJsonValue(std::move(value)) {}
    const TJSONString &JsonString() const { return FJsonString; }
    TJSONValue *JsonValue() const { return FJsonValue.get(); }
    qint64 EstimatedSize64() const;

private:
    TJSONString FJsonString;
    TJSONValuePtr FJsonValue;
};

// Members in document order; members with the same name stay separate.
class TJSONObject : public TJSONValue {
public:
    TJSONObject() = default;
    int Count() const { return int(FMembers.size()); }
    const TJSONPair &Pairs(int index) const { return FMembers.at(index); }
    void Add(QString name, TJSONValuePtr value) {
        FMembers.emplace_back(std::move(name), std::move(value));
    }
    void Reserve(int count) { FMembers.reserve(std::size_t(count)); }
    // The first member whose name equals the given one exactly, or null.
    TJSONValue *GetValue(QStringView name) const;
    void AppendTo(QString &text) const override;
    qint64 EstimatedSize64() const override;

private:
    std::vector<TJSONPair> FMembers;
};
