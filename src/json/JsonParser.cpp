#include "JsonParser.h"

#include "TextEncoding.h"

#include <cstring>
#include <rapidjson/reader.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// The input is checked to be valid UTF-8, but the reader writes a lone low
// surrogate escape ("\udc00") into a string as its three-byte form, which is
// no valid UTF-8. Such strings are rejected, like a lone high surrogate.
bool HoldsEncodedSurrogate(const char *text, rapidjson::SizeType length) {
    const char *end = text + length;
    for (const char *p = text;
         (p = static_cast<const char *>(std::memchr(p, 0xED, std::size_t(end - p))));) {
        if (++p < end && static_cast<unsigned char>(*p) >= 0xA0)
            return true;
    }
    return false;
}

// Builds the value tree from the reader's events, with an explicit stack of
// open containers instead of recursion.
class TreeBuilder {
public:
    bool Null() { return Put(TJSONNull::Shared()); }
    bool Bool(bool b) {
        if (b)
            return Put(TJSONTrue::Shared());
        return Put(TJSONFalse::Shared());
    }
    // Numbers arrive as their literal text (kParseNumbersAsStringsFlag).
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }
    bool RawNumber(const char *text, rapidjson::SizeType length, bool) {
        return Put(MakeJSONValue<TJSONNumber>(QString::fromLatin1(text, length)));
    }
    bool String(const char *text, rapidjson::SizeType length, bool) {
        if (HoldsEncodedSurrogate(text, length))
            return false;
        return Put(MakeJSONValue<TJSONString>(QString::fromUtf8(text, length)));
    }
    bool StartObject() { return Open(true); }
    bool Key(const char *text, rapidjson::SizeType length, bool) {
        if (HoldsEncodedSurrogate(text, length))
            return false;
        Level &level = FLevels[FDepth - 1];
        level.pendingKey = KeyAt(level, std::string_view(text, length));
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool StartArray() { return Open(false); }
    bool EndArray(rapidjson::SizeType) { return Close(); }

    TJSONValuePtr TakeRoot() { return std::move(FRoot); }

private:
    // The values of one open array or object. Levels are kept with their
    // buffers for the next container at the same depth, and each finished
    // container is made with room for exactly its values.
    struct Level {
        bool isObject = false;
        std::vector<TJSONValuePtr> values;
        std::vector<QString> keys;
        QString pendingKey;
        // The names last seen at each member position: objects of one list
        // tend to name their members in the same order.
        std::vector<std::pair<std::string, QString>> namesByPosition;
    };

    QString KeyAt(Level &level, std::string_view key) {
        const std::size_t position = level.keys.size();
        if (position < level.namesByPosition.size() && level.namesByPosition[position].first == key)
            return level.namesByPosition[position].second;
        QString text = InternedKey(key);
        if (position < MaxRememberedPositions) {
            if (position >= level.namesByPosition.size())
                level.namesByPosition.resize(position + 1);
            level.namesByPosition[position] = {std::string(key), text};
        }
        return text;
    }

    bool Put(TJSONValuePtr value) {
        if (FDepth == 0) {
            FRoot = std::move(value);
            return true;
        }
        Level &level = FLevels[FDepth - 1];
        level.values.push_back(std::move(value));
        if (level.isObject)
            level.keys.push_back(std::move(level.pendingKey));
        return true;
    }
    bool Open(bool isObject) {
        if (FDepth >= MaxJsonDepth)
            return false;
        if (FDepth == int(FLevels.size()))
            FLevels.emplace_back();
        Level &level = FLevels[FDepth++];
        level.isObject = isObject;
        level.values.clear();
        level.keys.clear();
        return true;
    }
    bool Close() {
        Level &level = FLevels[--FDepth];
        const int count = int(level.values.size());
        TJSONValuePtr done;
        if (level.isObject) {
            auto *object = new TJSONObject;
            done.reset(object);
            object->Reserve(count);
            for (int i = 0; i < count; ++i)
                object->Add(std::move(level.keys[i]), std::move(level.values[i]));
        } else {
            auto *array = new TJSONArray;
            done.reset(array);
            array->Reserve(count);
            for (int i = 0; i < count; ++i)
                array->Add(std::move(level.values[i]));
        }
        level.values.clear();
        level.keys.clear();
        return Put(std::move(done));
    }

    // Member names repeat from object to object; their texts are shared.
    QString InternedKey(std::string_view key) {
        const auto known = FKeys.find(key);
        if (known != FKeys.end())
            return known->second;
        QString text = QString::fromUtf8(key.data(), qsizetype(key.size()));
        if (FKeys.size() < MaxInternedKeys)
            FKeys.emplace(std::string(key), text);
        return text;
    }

    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const {
            return std::hash<std::string_view>()(key);
        }
    };
    static constexpr std::size_t MaxInternedKeys = 256;
    static constexpr std::size_t MaxRememberedPositions = 64;

    std::vector<Level> FLevels;
    int FDepth = 0;
    TJSONValuePtr FRoot;
    std::unordered_map<std::string, QString, KeyHash, std::equal_to<>> FKeys;
};

} // namespace

namespace {

TJSONValuePtr ParseValidUtf8(QByteArray utf8, qsizetype start) {
    // The reader decodes strings in place, in the text's own bytes.
    char *text = utf8.data() + start;
    const std::size_t length = std::size_t(utf8.size() - start);
    rapidjson::InsituStringStream stream(text);
    TreeBuilder builder;
    rapidjson::Reader reader;
    constexpr unsigned flags = rapidjson::kParseNumbersAsStringsFlag |
                               rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag;
    // The reader takes a zero byte for the end of the text, so it must also
    // have reached the real end.
    if (reader.Parse<flags>(stream, builder).IsError() || stream.Tell() != length)
        return nullptr;
    return builder.TakeRoot();
}

} // namespace

TJSONValuePtr ParseJsonValue(QByteArray utf8) {
    const qsizetype start = utf8.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    // One check of the whole input is much cheaper than the reader's own
    // check of every string.
    if (!IsValidUtf8(QByteArrayView(utf8).sliced(start)))
        return nullptr;
    return ParseValidUtf8(std::move(utf8), start);
}

TJSONValuePtr ParseJsonText(const QString &text) {
    // A text's UTF-8 form is valid by construction.
    QByteArray utf8 = text.toUtf8();
    const qsizetype start = utf8.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    return ParseValidUtf8(std::move(utf8), start);
}
