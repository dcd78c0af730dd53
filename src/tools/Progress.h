#pragma once

// Progress of a long step on standard error: a bar with rate and remaining
// time when stderr is a terminal, otherwise one plain line per percent (or
// per GiB when the total is unknown). It shows counts only, never what is
// being worked on.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace indextool {

class Progress {
public:
    enum class Unit { Ranges, Bytes };

    // total 0: unknown. `alreadyDone` counts work of an earlier run, which is
    // shown but left out of the rate.
    Progress(std::string label, std::uint64_t total, Unit unit, std::uint64_t alreadyDone = 0);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void Update(std::uint64_t done);
    // A message line that the bar does not overwrite.
    void Note(std::string_view line);
    // Draws the final state and ends the bar's line.
    void Finish();

private:
    std::string Amount(std::uint64_t value) const;
    std::string Status() const;
    void Draw();

    std::string FLabel;
    std::uint64_t FTotal;
    Unit FUnit;
    std::uint64_t FStartDone;
    std::uint64_t FDone;
    bool FTerminal;
    bool FFinished = false;
    bool FBarShown = false;
    std::chrono::steady_clock::time_point FStart;
    std::chrono::steady_clock::time_point FLastDraw{};
    std::uint64_t FLastStep = 0;
};

} // namespace indextool
