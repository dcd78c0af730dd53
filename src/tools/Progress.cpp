#include "Progress.h"

#include "Figures.h"

#include <cstdio>
#include <unistd.h>

namespace indextool {

namespace {

constexpr std::uint64_t Gib = 1024ull * 1024 * 1024;
constexpr int BarWidth = 30;

} // namespace

Progress::Progress(std::string label, std::uint64_t total, Unit unit, std::uint64_t alreadyDone)
    : FLabel(std::move(label))
    , FTotal(total)
    , FUnit(unit)
    , FStartDone(alreadyDone)
    , FDone(alreadyDone)
    , FTerminal(::isatty(STDERR_FILENO) == 1)
    , FStart(std::chrono::steady_clock::now()) {
    FLastStep = FTotal ? FDone * 100 / FTotal : FDone / Gib;
}

Progress::~Progress() {
    if (FBarShown && !FFinished)
        std::fputs("\n", stderr);
}

std::string Progress::Amount(std::uint64_t value) const {
    return FUnit == Unit::Bytes ? Size(value) : Grouped(value);
}

std::string Progress::Status() const {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count();
    const double rate = elapsed > 0.2 ? double(FDone - FStartDone) / elapsed : 0.0;
    std::string text;
    if (FTotal) {
        text = Decimal(100.0 * double(FDone) / double(FTotal), 1) + " % (" + Amount(FDone) +
               " von " + Amount(FTotal) + ")";
    } else {
        text = Amount(FDone);
    }
    if (rate > 0) {
        text += ", " +
                (FUnit == Unit::Bytes ? Size(std::uint64_t(rate)) : Grouped(std::uint64_t(rate))) +
                "/s";
        if (FTotal && FDone < FTotal)
            text += ", noch " + Duration(double(FTotal - FDone) / rate);
    }
    return text;
}

void Progress::Draw() {
    if (FTerminal) {
        std::string bar;
        if (FTotal) {
            const auto filled = int(double(BarWidth) * double(FDone) / double(FTotal));
            bar = "[" + std::string(std::size_t(filled), '#') +
                  std::string(std::size_t(BarWidth - filled), '.') + "] ";
        }
        std::fprintf(stderr, "\r%s %s%s\x1b[K", FLabel.c_str(), bar.c_str(), Status().c_str());
        FBarShown = true;
    } else {
        std::fprintf(stderr, "%s %s\n", FLabel.c_str(), Status().c_str());
    }
    std::fflush(stderr);
}

void Progress::Update(std::uint64_t done) {
    FDone = done;
    if (FTerminal) {
        const auto now = std::chrono::steady_clock::now();
        if (now - FLastDraw < std::chrono::milliseconds(200))
            return;
        FLastDraw = now;
        Draw();
        return;
    }
    const std::uint64_t step = FTotal ? FDone * 100 / FTotal : FDone / Gib;
    if (step == FLastStep)
        return;
    FLastStep = step;
    Draw();
}

void Progress::Note(std::string_view line) {
    if (FBarShown)
        std::fputs("\r\x1b[K", stderr);
    std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
    if (FBarShown)
        Draw();
    std::fflush(stderr);
}

void Progress::Finish() {
    if (FFinished)
        return;
    if (FTerminal || FLastStep != (FTotal ? FDone * 100 / FTotal : FDone / Gib) || FTotal == 0)
        Draw();
    if (FTerminal)
        std::fputs("\n", stderr);
    FFinished = true;
}

} // namespace indextool
