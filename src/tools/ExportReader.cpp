#include "ExportReader.h"

#include "Interrupt.h"
#include "Secret.h"
#include "ToolError.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <span>
#include <unistd.h>

namespace indextool {

namespace {

// What a column of an export holds for the audit. Marker columns hold
// nothing it needs but tell one format from another.
enum class Slot { Title, Address, User, Password, Kind, Marker };
constexpr std::size_t SlotCount = 5; // the slots before Marker

struct Column {
    std::string_view name; // matched in any case, blanks around it ignored
    Slot slot;
};

struct KnownFormat {
    ExportFormat format;
    std::span<const Column> columns; // all needed but Kind
};

constexpr Column BitwardenColumns[] = {{"name", Slot::Title},
                                       {"login_uri", Slot::Address},
                                       {"login_username", Slot::User},
                                       {"login_password", Slot::Password},
                                       {"type", Slot::Kind}};
constexpr Column KeePassXCColumns[] = {{"Group", Slot::Marker},
                                       {"Title", Slot::Title},
                                       {"Username", Slot::User},
                                       {"Password", Slot::Password},
                                       {"URL", Slot::Address}};
constexpr Column OnePasswordColumns[] = {{"Title", Slot::Title},
                                         {"Url", Slot::Address},
                                         {"Username", Slot::User},
                                         {"Password", Slot::Password}};
constexpr Column ChromeColumns[] = {{"name", Slot::Title},
                                    {"url", Slot::Address},
                                    {"username", Slot::User},
                                    {"password", Slot::Password}};
constexpr Column FirefoxColumns[] = {{"url", Slot::Address},
                                     {"username", Slot::User},
                                     {"password", Slot::Password},
                                     {"httpRealm", Slot::Marker},
                                     {"formActionOrigin", Slot::Marker}};

// In the order they are tried: a KeePassXC header also has every column of
// 1Password's, so the one with more columns comes first.
constexpr KnownFormat Formats[] = {{ExportFormat::Bitwarden, BitwardenColumns},
                                   {ExportFormat::KeePassXC, KeePassXCColumns},
                                   {ExportFormat::OnePassword, OnePasswordColumns},
                                   {ExportFormat::Chrome, ChromeColumns},
                                   {ExportFormat::Firefox, FirefoxColumns}};
constexpr std::size_t MostColumns = [] {
    std::size_t most = 0;
    for (const KnownFormat &known : Formats)
        most = std::max(most, known.columns.size());
    return most;
}();

constexpr std::size_t None = std::size_t(-1);

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool SameName(std::string_view header, std::string_view name) {
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t'))
        header.remove_prefix(1);
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t'))
        header.remove_suffix(1);
    return std::equal(header.begin(), header.end(), name.begin(), name.end(),
                      [](char a, char b) { return Lower(a) == Lower(b); });
}

std::string ExpectedColumns() {
    std::string text;
    for (const KnownFormat &known : Formats) {
        text += std::string("\n  ") + FormatName(known.format) + ": ";
        bool first = true;
        for (const Column &column : known.columns) {
            if (column.slot == Slot::Kind)
                continue;
            text += (first ? "" : ", ") + std::string(column.name);
            first = false;
        }
    }
    return text;
}

[[noreturn]] void ThrowUnknownHeader() {
    throw ToolError(ExitInput,
                    "Die Kopfzeile der Datei gehört zu keinem bekannten Export. Erwartet wird "
                    "eine CSV-Datei in UTF-8, durch Kommas getrennt, mit diesen Spalten (in "
                    "beliebiger Reihenfolge, weitere Spalten sind erlaubt):" +
                        ExpectedColumns());
}

// The bytes of one field in a buffer that never reallocates, wiped whenever
// it is emptied and when it goes. What does not fit is dropped and marked.
class FieldBuffer {
public:
    explicit FieldBuffer(std::size_t capacity)
        : FData(std::make_unique<char[]>(capacity))
        , FCapacity(capacity) {}
    ~FieldBuffer() { Wipe(FData.get(), FCapacity); }
    FieldBuffer(const FieldBuffer &) = delete;
    FieldBuffer &operator=(const FieldBuffer &) = delete;

    void Clear() {
        Wipe(FData.get(), FSize);
        FSize = 0;
        FOverflow = false;
    }
    void Append(char c) {
        if (FSize < FCapacity)
            FData[FSize++] = c;
        else
            FOverflow = true;
    }
    void Assign(const FieldBuffer &other) {
        Clear();
        for (const char c : other.View())
            Append(c);
        FOverflow = FOverflow || other.FOverflow;
    }
    // The CR of a CRLF line end that closed an unquoted field.
    void DropTrailingCr() {
        if (!FOverflow && FSize > 0 && FData[FSize - 1] == '\r')
            FData[--FSize] = 0;
    }
    std::string_view View() const { return {FData.get(), FSize}; }
    bool Overflow() const { return FOverflow; }

private:
    std::unique_ptr<char[]> FData;
    std::size_t FCapacity;
    std::size_t FSize = 0;
    bool FOverflow = false;
};

// A shown field, cut at a character boundary when it is too long.
std::string Shown(const FieldBuffer &field) {
    const std::string_view text = field.View();
    if (text.size() <= ExportReader::ShownLimit && !field.Overflow())
        return std::string(text);
    std::size_t size = std::min(ExportReader::ShownLimit, text.size());
    while (size > 0 && size < text.size() &&
           (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80)
        --size;
    return std::string(text.substr(0, size)) + "…";
}

enum class RecordEnd { Input, Blank, Record };

} // namespace

const char *FormatName(ExportFormat format) {
    switch (format) {
    case ExportFormat::Bitwarden:
        return "Bitwarden";
    case ExportFormat::KeePassXC:
        return "KeePassXC";
    case ExportFormat::OnePassword:
        return "1Password";
    case ExportFormat::Chrome:
        return "Chrome/Edge";
    case ExportFormat::Firefox:
        return "Firefox";
    }
    return "";
}

struct ExportReader::Impl {
    using FieldSink = std::function<void(std::size_t column, const FieldBuffer &field)>;

    Impl(int fd, std::size_t readSize)
        : fd(fd)
        , readSize(std::max<std::size_t>(readSize, 1))
        , buffer(std::make_unique<char[]>(this->readSize)) {}
    ~Impl() { Wipe(buffer.get(), readSize); }

    // The next byte of the input, or -1 at its end.
    int NextByte() {
        if (begin == end && !Fill())
            return -1;
        return static_cast<unsigned char>(buffer[begin++]);
    }

    bool Fill() {
        Wipe(buffer.get(), end);
        begin = end = 0;
        for (;;) {
            const ssize_t got = ::read(fd, buffer.get(), readSize);
            if (got > 0) {
                end = std::size_t(got);
                return true;
            }
            if (got == 0)
                return false;
            if (errno == EINTR) {
                ThrowIfInterrupted();
                continue;
            }
            throw ToolError(ExitInput, "Die Exportdatei lässt sich nicht lesen: " +
                                           sysio::SystemErrorText(errno));
        }
    }

    // Passes over a UTF-8 byte order mark; the start of one that breaks off
    // is no text of any export.
    void SkipByteOrderMark() {
        static constexpr unsigned char Mark[] = {0xEF, 0xBB, 0xBF};
        std::size_t matched = 0;
        while (matched < sizeof Mark) {
            if (begin == end && !Fill())
                break;
            if (static_cast<unsigned char>(buffer[begin]) != Mark[matched])
                break;
            ++begin;
            ++matched;
        }
        if (matched > 0 && matched < sizeof Mark)
            ThrowUnknownHeader();
    }

    // Reads one record and hands each field to `sink` as it ends.
    RecordEnd ReadRecord(const FieldSink &sink) {
        enum class State { FieldStart, Unquoted, Quoted, QuoteSeen };
        State state = State::FieldStart;
        std::size_t column = 0;
        bool started = false;
        bool quoted = false;
        recordLine = lines + 1;
        field.Clear();
        const auto endField = [&] {
            sink(column, field);
            ++column;
            field.Clear();
            quoted = false;
        };
        const auto endRecord = [&] {
            const bool blank = column == 0 && field.View().empty() && !quoted;
            endField();
            return blank ? RecordEnd::Blank : RecordEnd::Record;
        };
        for (;;) {
            const int next = NextByte();
            if (next < 0) {
                if (state == State::Quoted)
                    throw ToolError(ExitInput,
                                    "Die Exportdatei endet in einem Feld in Anführungszeichen, "
                                    "das in Zeile " +
                                        std::to_string(recordLine) +
                                        " beginnt: sie ist wohl unvollständig.");
                return started ? endRecord() : RecordEnd::Input;
            }
            started = true;
            const char c = char(next);
            if (c == '\n')
                ++lines;
            switch (state) {
            case State::FieldStart:
            case State::Unquoted:
                if (c == '"' && state == State::FieldStart) {
                    quoted = true;
                    state = State::Quoted;
                } else if (c == ',') {
                    endField();
                    state = State::FieldStart;
                } else if (c == '\n') {
                    field.DropTrailingCr();
                    return endRecord();
                } else {
                    field.Append(c); // a quote inside an unquoted field is taken as it is
                    state = State::Unquoted;
                }
                break;
            case State::Quoted:
                if (c == '"')
                    state = State::QuoteSeen;
                else
                    field.Append(c);
                break;
            case State::QuoteSeen:
                if (c == '"') {
                    field.Append('"');
                    state = State::Quoted;
                } else if (c == ',') {
                    endField();
                    state = State::FieldStart;
                } else if (c == '\n') {
                    return endRecord();
                } else {
                    // Text after the closing quote (also the CR of CRLF) is
                    // kept as in an unquoted field.
                    field.Append(c);
                    state = State::Unquoted;
                }
                break;
            }
        }
    }

    void ReadHeader() {
        SkipByteOrderMark();
        std::array<std::array<std::size_t, MostColumns>, std::size(Formats)> found;
        for (auto &columns : found)
            columns.fill(None);
        RecordEnd end = RecordEnd::Blank;
        while (end == RecordEnd::Blank) {
            end = ReadRecord([&](std::size_t column, const FieldBuffer &name) {
                for (std::size_t f = 0; f < std::size(Formats); ++f) {
                    const auto &columns = Formats[f].columns;
                    for (std::size_t c = 0; c < columns.size(); ++c) {
                        if (found[f][c] == None && SameName(name.View(), columns[c].name))
                            found[f][c] = column;
                    }
                }
            });
        }
        if (end == RecordEnd::Input)
            throw ToolError(ExitInput, "Die Exportdatei ist leer.");
        for (std::size_t f = 0; f < std::size(Formats); ++f) {
            const auto &columns = Formats[f].columns;
            bool complete = true;
            for (std::size_t c = 0; c < columns.size(); ++c)
                complete = complete && (found[f][c] != None || columns[c].slot == Slot::Kind);
            if (!complete)
                continue;
            format = Formats[f].format;
            for (std::size_t c = 0; c < columns.size(); ++c) {
                if (columns[c].slot != Slot::Marker)
                    slotColumn[std::size_t(columns[c].slot)] = found[f][c];
            }
            return;
        }
        ThrowUnknownHeader();
    }

    const ExportEntry *Next() {
        for (;;) {
            entry.title.clear();
            entry.address.clear();
            entry.user.clear();
            entry.password = {};
            entry.passwordTooLong = false;
            password.Clear();
            bool login = true;
            const RecordEnd end = ReadRecord([&](std::size_t column, const FieldBuffer &value) {
                if (column == slotColumn[std::size_t(Slot::Title)])
                    entry.title = Shown(value);
                if (column == slotColumn[std::size_t(Slot::Address)])
                    entry.address = Shown(value);
                if (column == slotColumn[std::size_t(Slot::User)])
                    entry.user = Shown(value);
                if (column == slotColumn[std::size_t(Slot::Password)])
                    password.Assign(value);
                if (column == slotColumn[std::size_t(Slot::Kind)])
                    login = value.View().empty() || SameName(value.View(), "login");
            });
            if (end == RecordEnd::Input)
                return nullptr;
            if (end == RecordEnd::Blank || !login)
                continue;
            entry.line = recordLine;
            entry.passwordTooLong = password.Overflow();
            if (!entry.passwordTooLong)
                entry.password = password.View();
            return &entry;
        }
    }

    int fd;
    std::size_t readSize;
    std::unique_ptr<char[]> buffer;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::uint64_t lines = 0;      // line breaks read so far
    std::uint64_t recordLine = 0; // where the current record began
    FieldBuffer field{PasswordLimit};
    FieldBuffer password{PasswordLimit};
    ExportFormat format = ExportFormat::Bitwarden;
    std::array<std::size_t, SlotCount> slotColumn{None, None, None, None, None};
    ExportEntry entry;
};

ExportReader::ExportReader(int fd, std::size_t readSize)
    : FImpl(std::make_unique<Impl>(fd, readSize)) {
    FImpl->ReadHeader();
}

ExportReader::~ExportReader() = default;

ExportFormat ExportReader::Format() const {
    return FImpl->format;
}

const ExportEntry *ExportReader::Next() {
    return FImpl->Next();
}

} // namespace indextool
