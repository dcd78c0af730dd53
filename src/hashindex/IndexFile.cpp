#include "IndexFile.h"

#include "HashIndex.h"
#include "sysio/SystemErrorText.h"

#include <cerrno>
#include <string>

namespace hashindex::file {

sysio::Mapping MapIndex(const std::filesystem::path &file) {
    sysio::Mapping::Failure failure = sysio::Mapping::Failure::None;
    sysio::Mapping mapping = sysio::Mapping::Open(file, failure);
    switch (failure) {
    case sysio::Mapping::Failure::None:
        return mapping;
    case sysio::Mapping::Failure::Open:
        throw IndexError("Indexdatei kann nicht geöffnet werden: " + file.string() + ": " +
                         sysio::SystemErrorText(errno));
    case sysio::Mapping::Failure::Stat:
        throw IndexError("Indexdatei kann nicht gelesen werden: " + file.string() + ": " +
                         sysio::SystemErrorText(errno));
    case sysio::Mapping::Failure::NotRegular:
        throw IndexError("Indexdatei ist keine gewöhnliche Datei: " + file.string());
    case sysio::Mapping::Failure::Map:
        break;
    }
    throw IndexError("Indexdatei kann nicht eingeblendet werden: " + file.string() + ": " +
                     sysio::SystemErrorText(errno));
}

namespace {

[[noreturn]] void ThrowWriteError(const std::filesystem::path &target, sysio::TempFile::Step step,
                                  int error) {
    using Step = sysio::TempFile::Step;
    const std::string name = target.string();
    switch (step) {
    case Step::TargetIsFolder:
        throw IndexError("Indexdatei kann nicht angelegt werden: " + name + " ist ein Ordner");
    case Step::Create:
        throw IndexError(
            "Indexdatei kann nicht angelegt werden: " + name + ": " +
            (error == ENOENT ? "Ordner nicht gefunden" : sysio::SystemErrorText(error)));
    case Step::Write:
        throw IndexError("Indexdatei kann nicht geschrieben werden: " + name + ": " +
                         sysio::SystemErrorText(error));
    case Step::Chmod:
        throw IndexError("Indexdatei kann nicht freigegeben werden: " + name + ": " +
                         sysio::SystemErrorText(error));
    case Step::Sync:
        throw IndexError("Indexdatei kann nicht gesichert werden: " + name + ": " +
                         sysio::SystemErrorText(error));
    case Step::Close:
        throw IndexError("Indexdatei kann nicht geschlossen werden: " + name + ": " +
                         sysio::SystemErrorText(error));
    case Step::Rename:
        break;
    }
    throw IndexError("Indexdatei kann nicht umbenannt werden: " + name + ": " +
                     sysio::SystemErrorText(error));
}

} // namespace

TempFile::TempFile(const std::filesystem::path &target)
    : sysio::TempFile(target,
                      [target](Step step, int error) { ThrowWriteError(target, step, error); }) {}

} // namespace hashindex::file
