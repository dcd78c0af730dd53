#pragma once

// Reads the CSV export of a password manager as a stream, one entry at a
// time: UTF-8 with or without a byte order mark, RFC 4180 quoting (commas,
// doubled quotes and line breaks inside quoted fields), CRLF or LF. The
// header row says which manager wrote the file and where its columns are.
// Only the four fields of an entry are kept, each up to a limit, and only
// until the next entry: notes and every other column pass through one
// wiped field buffer and are dropped. Nothing of the file is written anywhere.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace indextool {

enum class ExportFormat { Bitwarden, KeePassXC, OnePassword, Chrome, Firefox };

// "Bitwarden", "KeePassXC", "1Password", "Chrome/Edge", "Firefox"
const char *FormatName(ExportFormat format);

// One entry of the export. The title, address and user name are cut to
// ExportReader::ShownLimit bytes (at a character boundary, marked with "…");
// Firefox has no title, so it stays empty there.
struct ExportEntry {
    std::uint64_t line = 0; // the line of the file where the entry begins
    std::string title;
    std::string address;
    std::string user;
    // Valid until the next call of Next; held in a buffer that is wiped
    // then and when the reader goes. Empty when passwordTooLong.
    std::string_view password;
    bool passwordTooLong = false; // longer than PasswordLimit bytes
};

class ExportReader {
public:
    static constexpr std::size_t PasswordLimit = 4096;
    static constexpr std::size_t ShownLimit = 512;

    // Reads the header row from `fd` (which stays the caller's), in reads of
    // at most `readSize` bytes. Throws ToolError(ExitInput) for an empty
    // input, a read that fails and a header row of no known format; that
    // message lists the columns each format has and never repeats the row
    // (a file of passwords given by mistake starts with one).
    explicit ExportReader(int fd, std::size_t readSize = 4096);
    ~ExportReader();
    ExportReader(const ExportReader &) = delete;
    ExportReader &operator=(const ExportReader &) = delete;

    ExportFormat Format() const;

    // The next entry, or nullptr at the end of the input; the entry is the
    // reader's and valid until the next call. Blank lines and Bitwarden
    // items that are no logins (notes, cards, identities) are passed over.
    // Throws ToolError(ExitInput) when reading fails or the input ends
    // inside a quoted field (a cut-off file), and ToolError(ExitInterrupted)
    // on Ctrl+C.
    const ExportEntry *Next();

private:
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};

} // namespace indextool
