// compact: the compact index of an exact one, without the list as text.

#include "Commands.h"
#include "Interrupt.h"
#include "Progress.h"
#include "ToolError.h"

namespace indextool {

int RunCompact(const CompactOptions &options) {
    const hashindex::Index exact = hashindex::Index::Open(options.exact);
    if (exact.Form() != hashindex::IndexForm::Exact)
        throw ToolError(ExitInput, "Der Index ist schon kompakt: " + options.exact.string());
    {
        Progress progress("Verdichtet:", hashindex::PrefixCount, Progress::Unit::Ranges);
        hashindex::BuildCompact(exact, options.compact, options.keptBits,
                                [&](std::uint32_t rangesDone) {
                                    // Throwing here unwinds the builder, which removes its
                                    // temporary file.
                                    ThrowIfInterrupted();
                                    progress.Update(rangesDone);
                                });
        progress.Finish();
    }
    PrintWritten(hashindex::Index::Open(options.compact), options.compact);
    return ExitOk;
}

} // namespace indextool
