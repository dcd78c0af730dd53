#include "JsonParser.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <vector>

namespace {

// The input is checked to be valid UTF-8, but the reader writes a lone low
// surrogate escape ("\udc00") into a string as its three-byte form, which is
// no valid UTF-8. Such strings are rejected, like a lone high surrogate.
bool HoldsEncodedSurrogate(const char *text, rapidjson::SizeType length) {
    for (rapidjson::SizeType i = 0; i + 1 < length; ++i) {
        if (static_cast<unsigned char>(text[i]) == 0xED &&
            static_cast<unsigned char>(text[i + 1]) >= 0xA0)
            return true;
    }
    return false;
}

// Builds the value tree from the reader's events, with an explicit stack of
// open containers instead of recursion.
class TreeBuilder {
public:
    bool Null() { return Put(std::make_unique<TJSONNull>()); }
    bool Bool(bool b) {
        if (b)
            return Put(std::make_unique<TJSONTrue>());
        return Put(std::make_unique<TJSONFalse>());
    }
    // Numbers arrive as their literal text (kParseNumbersAsStringsFlag).
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }
    bool RawNumber(const char *text, rapidjson::SizeType length, bool) {
        return Put(std::make_unique<TJSONNumber>(QString::fromLatin1(text, length)));
    }
    bool String(const char *text, rapidjson::SizeType length, bool) {
        if (HoldsEncodedSurrogate(text, length))
            return false;
        return Put(std::make_unique<TJSONString>(QString::fromUtf8(text, length)));
    }
    bool StartObject() { return Open(std::make_unique<TJSONObject>()); }
    bool Key(const char *text, rapidjson::SizeType length, bool) {
        if (HoldsEncodedSurrogate(text, length))
            return false;
        FOpen.back().key = QString::fromUtf8(text, length);
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool StartArray() { return Open(std::make_unique<TJSONArray>()); }
    bool EndArray(rapidjson::SizeType) { return Close(); }

    std::unique_ptr<TJSONValue> TakeRoot() { return std::move(FRoot); }

private:
    struct OpenContainer {
        std::unique_ptr<TJSONValue> value;
        QString key; // the name of the next member of an object
    };

    bool Put(std::unique_ptr<TJSONValue> value) {
        if (FOpen.empty()) {
            FRoot = std::move(value);
            return true;
        }
        OpenContainer &parent = FOpen.back();
        if (auto *object = dynamic_cast<TJSONObject *>(parent.value.get()))
            object->Add(std::move(parent.key), std::move(value));
        else
            static_cast<TJSONArray *>(parent.value.get())->Add(std::move(value));
        return true;
    }
    bool Open(std::unique_ptr<TJSONValue> container) {
        if (int(FOpen.size()) >= MaxJsonDepth)
            return false;
        FOpen.push_back({std::move(container), {}});
        return true;
    }
    bool Close() {
        std::unique_ptr<TJSONValue> done = std::move(FOpen.back().value);
        FOpen.pop_back();
        return Put(std::move(done));
    }

    std::vector<OpenContainer> FOpen;
    std::unique_ptr<TJSONValue> FRoot;
};

} // namespace

std::unique_ptr<TJSONValue> ParseJsonValue(QByteArrayView utf8) {
    if (utf8.startsWith("\xEF\xBB\xBF"))
        utf8 = utf8.sliced(3);
    rapidjson::MemoryStream stream(utf8.data(), std::size_t(utf8.size()));
    TreeBuilder builder;
    rapidjson::Reader reader;
    constexpr unsigned flags = rapidjson::kParseNumbersAsStringsFlag |
                               rapidjson::kParseValidateEncodingFlag |
                               rapidjson::kParseIterativeFlag;
    // The reader takes a zero byte for the end of the text, so it must also
    // have reached the real end.
    if (reader.Parse<flags>(stream, builder).IsError() || stream.Tell() != std::size_t(utf8.size()))
        return nullptr;
    return builder.TakeRoot();
}
