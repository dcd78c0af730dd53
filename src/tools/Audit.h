#pragma once

// audit: which passwords of a password manager's export are in the list?
// Checked against an index, or without one by range look-ups that send only
// the first five hex digits of each SHA-1 digest; the first needs no network
// and runs in lekmora-index, the second in the network program. Prints the
// entries found (title, address, user name; never a password or digest),
// most often seen first, entries that share a password together, then a
// summary line and a reminder to delete the export.

#include <filesystem>
#include <string>

namespace indextool {

// The range answers of the local lookup service at its default port.
inline constexpr const char *LocalServiceBase = "http://127.0.0.1:47633/range/";

struct AuditOptions {
    std::string file;            // the export, or "-" for standard input
    std::filesystem::path index; // looked up in when `base` is empty
    // Range look-ups at base + 5 upper-case hex digits (with "Add-Padding: true")
    // instead of an index; an http or https address.
    std::string base;
    int parallel = 8;        // range look-ups at once
    int tries = 4;           // tries of a range before the audit fails
    int connectSeconds = 30; // for a range server
    int stallSeconds = 30;   // without data, after which a look-up is tried again
};

// Returns ExitFound when a password is in the list, ExitOk when none is.
// Throws ToolError: ExitInput for an export that cannot be read or has no
// known header row, ExitUsage for a base that is no http(s) address (checked
// before the export is read), ExitNetwork when a range cannot be fetched,
// ExitInterrupted on Ctrl+C; hashindex::IndexError for an index that cannot
// be opened or read. The report comes once the whole export has been
// checked; before it, range look-ups show their progress (counts only) on
// standard error. With a base it needs libcurl set up (http::GlobalInitOnce);
// it is in the network part of the tool (AuditRanges.cpp).
int RunAudit(const AuditOptions &options);

// The audit against `options.index`, `options.base` not looked at: what
// lekmora-index runs itself, without libcurl (Audit.cpp). Returns and throws
// as RunAudit.
int RunIndexAudit(const AuditOptions &options);

} // namespace indextool
