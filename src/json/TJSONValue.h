#pragma once

#include <QString>
#include <QStringView>
#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <memory_resource>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

// A 64-bit size estimate as the components report it: never above the
// largest 32-bit value, so a huge document never shows a negative size.
inline qint32 ClampedByteSize(qint64 size) {
    return qint32(std::min<qint64>(size, std::numeric_limits<qint32>::max()));
}

// The JSON value model. A parsed tree lives in one TJSONStorage: its nodes
// and the decoded text that its strings, names and number literals point
// into. Nodes are plain views and never freed one by one; the storage goes
// as a whole with the TJSONValuePtr that holds the root.
class TJSONValue {
public:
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

protected:
    TJSONValue() = default;
    // Not virtual: nodes are never deleted through the base, and staying
    // trivially destructible lets a storage drop them without a walk.
    ~TJSONValue() = default;
};

class TJSONString final : public TJSONValue {
public:
    // The text must outlive the value (parsed values point into their storage).
    explicit TJSONString(QStringView text)
        : FText(text) {}
    QString Value() const override { return FText.toString(); }
    QStringView Text() const { return FText; }
    void AppendTo(QString &text) const override;
    qint64 EstimatedSize64() const override { return 6 * qint64(FText.size()) + 2; }

private:
    QStringView FText;
};

class TJSONNumber final : public TJSONValue {
public:
    // The literal exactly as written in the document.
    explicit TJSONNumber(QStringView literal)
        : FLiteral(literal) {}
    QString Value() const override { return FLiteral.toString(); }
    void AppendTo(QString &text) const override { text += FLiteral; }
    qint64 EstimatedSize64() const override { return FLiteral.size(); }

private:
    QStringView FLiteral;
};

class TJSONTrue final : public TJSONValue {
public:
    TJSONTrue() = default;
    QString Value() const override { return QStringLiteral("true"); }
    void AppendTo(QString &text) const override { text += QLatin1String("true"); }
    qint64 EstimatedSize64() const override { return 4; }
};

class TJSONFalse final : public TJSONValue {
public:
    TJSONFalse() = default;
    QString Value() const override { return QStringLiteral("false"); }
    void AppendTo(QString &text) const override { text += QLatin1String("false"); }
    qint64 EstimatedSize64() const override { return 5; }
};

class TJSONNull final : public TJSONValue {
public:
    TJSONNull() = default;
    QString Value() const override { return QStringLiteral("null"); }
    void AppendTo(QString &text) const override { text += QLatin1String("null"); }
    qint64 EstimatedSize64() const override { return 4; }
};

class TJSONArray final : public TJSONValue {
public:
    // The elements must outlive the array.
    explicit TJSONArray(std::span<TJSONValue *const> elements = {})
        : FElements(elements) {}
    int Count() const { return int(FElements.size()); }
    TJSONValue *Items(int index) const { return FElements[std::size_t(index)]; }
    void AppendTo(QString &text) const override;
    qint64 EstimatedSize64() const override;

private:
    std::span<TJSONValue *const> FElements;
};

// One member of an object: a name and its value.
class TJSONPair {
public:
    TJSONPair(QStringView name, TJSONValue *value)
        : FJsonString(name)
        , FJsonValue(value) {}
    const TJSONString &JsonString() const { return FJsonString; }
    TJSONValue *JsonValue() const { return FJsonValue; }
    qint64 EstimatedSize64() const;

private:
    TJSONString FJsonString;
    TJSONValue *FJsonValue;
};

// Members in document order; members with the same name stay separate.
class TJSONObject final : public TJSONValue {
public:
    // The members must outlive the object.
    explicit TJSONObject(std::span<const TJSONPair> members = {})
        : FMembers(members) {}
    int Count() const { return int(FMembers.size()); }
    const TJSONPair &Pairs(int index) const { return FMembers[std::size_t(index)]; }
    // The first member whose name equals the given one exactly, or null.
    TJSONValue *GetValue(QStringView name) const;
    void AppendTo(QString &text) const override;
    qint64 EstimatedSize64() const override;

private:
    std::span<const TJSONPair> FMembers;
};

// The memory of one parsed tree: the text its values point into and the
// nodes, taken from a few growing blocks and freed together.
class TJSONStorage {
public:
    explicit TJSONStorage(QString text);
    TJSONStorage(const TJSONStorage &) = delete;
    TJSONStorage &operator=(const TJSONStorage &) = delete;

    // The text, for the parser to decode in place.
    char16_t *Text() { return reinterpret_cast<char16_t *>(FText.data()); }
    qsizetype TextSize() const { return FText.size(); }

    // Nothing here is ever destroyed, so only types without a destructor of
    // their own are kept.
    template <typename T, typename... Args> T *Make(Args &&...args) {
        static_assert(std::is_trivially_destructible_v<T>);
        return new (FNodes.allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
    }
    // Room for count items, to be constructed in place by the caller.
    template <typename T> T *Room(std::size_t count) {
        static_assert(std::is_trivially_destructible_v<T>);
        return static_cast<T *>(FNodes.allocate(count * sizeof(T), alignof(T)));
    }

private:
    QString FText;
    std::pmr::monotonic_buffer_resource FNodes;
};

// A parsed value together with the storage of its tree; empty when nothing
// parsed. Values inside stay valid as long as it lives.
class TJSONValuePtr {
public:
    TJSONValuePtr() = default;
    TJSONValuePtr(std::nullptr_t) {}
    TJSONValuePtr(std::unique_ptr<TJSONStorage> storage, TJSONValue *root)
        : FStorage(std::move(storage))
        , FRoot(root) {}
    TJSONValuePtr(TJSONValuePtr &&other) noexcept
        : FStorage(std::move(other.FStorage))
        , FRoot(std::exchange(other.FRoot, nullptr)) {}
    TJSONValuePtr &operator=(TJSONValuePtr &&other) noexcept {
        FStorage = std::move(other.FStorage);
        FRoot = std::exchange(other.FRoot, nullptr);
        return *this;
    }

    TJSONValue *get() const { return FRoot; }
    TJSONValue *operator->() const { return FRoot; }
    TJSONValue &operator*() const { return *FRoot; }
    explicit operator bool() const { return FRoot != nullptr; }
    bool operator==(std::nullptr_t) const { return FRoot == nullptr; }

private:
    std::unique_ptr<TJSONStorage> FStorage;
    TJSONValue *FRoot = nullptr;
};
