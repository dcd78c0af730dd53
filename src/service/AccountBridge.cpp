#include "AccountBridge.h"

#include "RequestTarget.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace service {

namespace {

// Copies SAX events to a writer, renaming "LogoPath" of each breach and
// checking that the top is an array of objects.
class Translator {
public:
    explicit Translator(rapidjson::Writer<rapidjson::StringBuffer> &writer)
        : FWriter(writer) {}

    bool Null() { return Plain() && FWriter.Null(); }
    bool Bool(bool value) { return Plain() && FWriter.Bool(value); }
    bool Int(int value) { return Plain() && FWriter.Int(value); }
    bool Uint(unsigned value) { return Plain() && FWriter.Uint(value); }
    bool Int64(std::int64_t value) { return Plain() && FWriter.Int64(value); }
    bool Uint64(std::uint64_t value) { return Plain() && FWriter.Uint64(value); }
    bool Double(double value) { return Plain() && FWriter.Double(value); }
    bool RawNumber(const char *text, rapidjson::SizeType length, bool) {
        // The literal as sent: counts keep every digit.
        return Plain() && FWriter.RawValue(text, length, rapidjson::kNumberType);
    }
    bool String(const char *text, rapidjson::SizeType length, bool) {
        if (!Scalar())
            return false;
        if (FLogoValue) {
            FLogoValue = false;
            const std::string type = LogoTypeOf(std::string_view(text, length));
            return FWriter.String(type.data(), rapidjson::SizeType(type.size()));
        }
        return FWriter.String(text, length);
    }
    bool Key(const char *text, rapidjson::SizeType length, bool) {
        const std::string_view name(text, length);
        if (FDepth == 2 && name == "LogoPath") {
            FLogoValue = true;
            return FWriter.Key("LogoType");
        }
        return FWriter.Key(text, length);
    }
    bool StartObject() {
        if (FDepth == 0)
            return false;
        FLogoValue = false;
        ++FDepth;
        return FWriter.StartObject();
    }
    bool EndObject(rapidjson::SizeType) {
        --FDepth;
        return FWriter.EndObject();
    }
    bool StartArray() {
        if (FDepth == 1)
            return false; // a breach must be an object
        FLogoValue = false;
        ++FDepth;
        return FWriter.StartArray();
    }
    bool EndArray(rapidjson::SizeType) {
        --FDepth;
        return FWriter.EndArray();
    }

private:
    // A plain value is never the top, nor an element of the top array.
    bool Scalar() const { return FDepth >= 2; }
    // A logo path that is not a string stays as it is.
    bool Plain() {
        FLogoValue = false;
        return Scalar();
    }

    rapidjson::Writer<rapidjson::StringBuffer> &FWriter;
    int FDepth = 0;
    bool FLogoValue = false;
};

} // namespace

std::string AccountUrl(std::string_view base, std::string_view address) {
    std::string url(base);
    url += "breachedaccount/";
    url += EscapeSegment(address);
    url += "?truncateResponse=false";
    return url;
}

std::optional<std::string> TranslateBreaches(std::string_view v3Body) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    Translator translator(writer);
    rapidjson::MemoryStream stream(v3Body.data(), v3Body.size());
    rapidjson::Reader reader;
    constexpr unsigned Flags = rapidjson::kParseNumbersAsStringsFlag |
                               rapidjson::kParseValidateEncodingFlag |
                               rapidjson::kParseStopWhenDoneFlag;
    if (reader.Parse<Flags>(stream, translator).IsError())
        return std::nullopt;
    // Only white space may follow the list.
    for (std::size_t at = stream.Tell(); at < v3Body.size(); ++at) {
        const char c = v3Body[at];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return std::nullopt;
    }
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string LogoTypeOf(std::string_view logoPath) {
    logoPath = logoPath.substr(0, logoPath.find_first_of("?#"));
    const std::size_t slash = logoPath.rfind('/');
    if (slash != std::string_view::npos)
        logoPath.remove_prefix(slash + 1);
    const std::size_t dot = logoPath.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    std::string type(logoPath.substr(dot + 1));
    for (char &c : type)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return type;
}

} // namespace service
