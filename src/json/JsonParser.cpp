#include "JsonParser.h"

#include "platform/TextEncoding.h"

#include <rapidjson/reader.h>
#include <vector>

namespace {

// UTF-16 as the reader writes it, except that an escaped lone surrogate
// ("\udc00") is written as it is instead of tripping an assertion. Such a
// code unit can only come from an escape (the text's own lone surrogates are
// replaced before parsing), and the tree builder rejects the string.
struct Utf16Text : rapidjson::UTF16<char16_t> {
    template <typename OutputStream> static void Encode(OutputStream &os, unsigned codePoint) {
        if (QChar::requiresSurrogates(codePoint)) {
            os.Put(QChar::highSurrogate(codePoint));
            os.Put(QChar::lowSurrogate(codePoint));
        } else {
            os.Put(static_cast<char16_t>(codePoint));
        }
    }
};

// Whether the code unit at i is a surrogate that is not half of a pair.
bool IsLoneSurrogateAt(const char16_t *text, std::size_t length, std::size_t i) {
    if (QChar::isHighSurrogate(text[i]))
        return i + 1 == length || !QChar::isLowSurrogate(text[i + 1]);
    return QChar::isLowSurrogate(text[i]) && (i == 0 || !QChar::isHighSurrogate(text[i - 1]));
}

bool HoldsLoneSurrogate(const char16_t *text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (QChar::isSurrogate(text[i]) && IsLoneSurrogateAt(text, length, i))
            return true;
    }
    return false;
}

// A lone surrogate in the text becomes '?', as in the text's UTF-8 form.
void ReplaceLoneSurrogates(char16_t *text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (QChar::isSurrogate(text[i]) && IsLoneSurrogateAt(text, length, i))
            text[i] = u'?';
    }
}

// Builds the value tree from the reader's events, with an explicit stack of
// open containers instead of recursion. Every node, and the room for the
// values of each container, is taken from the tree's storage; strings, names
// and number literals stay where the reader decoded them, in the storage's text.
class TreeBuilder {
public:
    explicit TreeBuilder(TJSONStorage &storage)
        : FStorage(storage) {}

    bool Null() { return Put(FStorage.Make<TJSONNull>()); }
    bool Bool(bool b) {
        if (b)
            return Put(FStorage.Make<TJSONTrue>());
        return Put(FStorage.Make<TJSONFalse>());
    }
    // Numbers arrive as their literal text (kParseNumbersAsStringsFlag).
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }
    bool RawNumber(const char16_t *text, rapidjson::SizeType length, bool) {
        return Put(FStorage.Make<TJSONNumber>(QStringView(text, length)));
    }
    bool String(const char16_t *text, rapidjson::SizeType length, bool) {
        if (HoldsLoneSurrogate(text, length))
            return false;
        return Put(FStorage.Make<TJSONString>(QStringView(text, length)));
    }
    bool StartObject() { return Open(true); }
    bool Key(const char16_t *text, rapidjson::SizeType length, bool) {
        if (HoldsLoneSurrogate(text, length))
            return false;
        FLevels[FDepth - 1].pendingKey = QStringView(text, length);
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool StartArray() { return Open(false); }
    bool EndArray(rapidjson::SizeType) { return Close(); }

    TJSONValue *Root() const { return FRoot; }

private:
    // The values of one open array or object. Levels are kept with their
    // buffers for the next container at the same depth.
    struct Level {
        bool isObject = false;
        std::vector<TJSONValue *> values;
        std::vector<QStringView> keys;
        QStringView pendingKey;
    };

    bool Put(TJSONValue *value) {
        if (FDepth == 0) {
            FRoot = value;
            return true;
        }
        Level &level = FLevels[FDepth - 1];
        level.values.push_back(value);
        if (level.isObject)
            level.keys.push_back(level.pendingKey);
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
        const std::size_t count = level.values.size();
        TJSONValue *done;
        if (level.isObject) {
            TJSONPair *members = FStorage.Room<TJSONPair>(count);
            for (std::size_t i = 0; i < count; ++i)
                new (members + i) TJSONPair(level.keys[i], level.values[i]);
            done = FStorage.Make<TJSONObject>(std::span<const TJSONPair>(members, count));
        } else {
            TJSONValue **elements = FStorage.Room<TJSONValue *>(count);
            std::copy(level.values.begin(), level.values.end(), elements);
            done = FStorage.Make<TJSONArray>(std::span<TJSONValue *const>(elements, count));
        }
        return Put(done);
    }

    TJSONStorage &FStorage;
    std::vector<Level> FLevels;
    int FDepth = 0;
    TJSONValue *FRoot = nullptr;
};

// Parses the storage's text from the given position to its end.
TJSONValuePtr ParseStoredText(std::unique_ptr<TJSONStorage> storage, qsizetype start) {
    char16_t *begin = storage->Text() + start;
    const std::size_t length = std::size_t(storage->TextSize() - start);
    if (length == 0)
        return nullptr;
    ReplaceLoneSurrogates(begin, length);

    // The reader decodes strings in place, in the storage's own text.
    rapidjson::GenericInsituStringStream<Utf16Text> stream(begin);
    TreeBuilder builder(*storage);
    rapidjson::GenericReader<Utf16Text, Utf16Text> reader;
    constexpr unsigned flags = rapidjson::kParseNumbersAsStringsFlag |
                               rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag;
    // The reader takes a zero character for the end of the text, so it must
    // also have reached the real end.
    if (reader.Parse<flags>(stream, builder).IsError() || stream.Tell() != length)
        return nullptr;
    TJSONValue *root = builder.Root();
    return TJSONValuePtr(std::move(storage), root);
}

} // namespace

TJSONValuePtr ParseJsonValue(QByteArray utf8) {
    constexpr QByteArrayView Mark("\xEF\xBB\xBF");
    const QByteArrayView bytes = QByteArrayView(utf8).sliced(utf8.startsWith(Mark) ? 3 : 0);
    // A second mark is no white space; the decoder would drop it silently.
    if (bytes.startsWith(Mark) || !IsValidUtf8(bytes))
        return nullptr;
    return ParseStoredText(std::make_unique<TJSONStorage>(QString::fromUtf8(bytes)), 0);
}

TJSONValuePtr ParseJsonText(const QString &text) {
    return ParseStoredText(std::make_unique<TJSONStorage>(text),
                           text.startsWith(QChar(0xFEFF)) ? 1 : 0);
}
