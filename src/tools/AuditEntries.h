#pragma once

// What both ways of an audit share (an index in Audit.cpp, range look-ups in
// AuditRanges.cpp): the checked entries, reading the export into them, and
// the run around a look-up that ends in the report. Needs no libcurl.

#include "ExportReader.h"

#include "hashindex/HashIndex.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace indextool::audit {

// An entry whose password was checked, as the report shows it.
struct Candidate {
    hashindex::Hash digest{};
    std::uint64_t count = 0; // 0: not in the list
    std::uint64_t line = 0;
    std::string title;
    std::string address;
    std::string user;
};

// The checked entries. Their digests are wiped when they go; a deque never
// moves what it holds while it grows, so no stray copy is left in freed memory.
class Candidates {
public:
    Candidates() = default;
    ~Candidates();
    Candidates(const Candidates &) = delete;
    Candidates &operator=(const Candidates &) = delete;

    Candidate &Add() { return FItems.emplace_back(); }
    std::deque<Candidate> &Items() { return FItems; }
    const std::deque<Candidate> &Items() const { return FItems; }

private:
    std::deque<Candidate> FItems;
};

struct Tally {
    std::uint64_t checked = 0;
    std::uint64_t empty = 0;
    std::uint64_t skipped = 0; // too long, or no UTF-8 for an NTLM index
};

// `text` as a terminal may show it: control characters (also the C1 ones of
// UTF-8, which a terminal may take for commands) become blanks.
std::string ShownText(std::string text);

// Fills in what the report shows of `entry`: its fields made safe for a
// terminal, a field holding the password replaced; never the password.
void Describe(Candidate &candidate, const ExportEntry &entry);

// Takes a password (not empty, not too long) with its entry; false when it
// could not be digested.
using CheckEntry = std::function<bool(const ExportEntry &entry)>;

// Reads the whole export and hands each password to `check`, counting them.
Tally ReadExport(ExportReader &reader, const CheckEntry &check);

// Reads the export and looks its passwords up; the entries in the list go to `found`.
using LookUp = std::function<Tally(ExportReader &reader, Candidates &found)>;

// Opens the export (`file`, or "-" for standard input), runs `lookUp` over
// it and prints the report. Returns ExitFound when a password is in the
// list, ExitOk when none is; throws what RunAudit (Audit.h) documents.
int RunAuditWith(const std::string &file, const LookUp &lookUp);

} // namespace indextool::audit
