// The command line of lekmora-index: CLI11 set up in German, the checks of
// the values, and running the offline commands with their exit codes (the
// network ones: NetworkCommands.cpp).

#include "CommandLine.h"

#include "hashindex/IndexPath.h"
#include "lekmora/Version.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace indextool {

namespace {

constexpr const char *ExitCodes = R"(Rückgabewerte:
  0    in Ordnung; bei check und audit: nicht in der Liste
  1    check: das Passwort steht in der Liste; audit: eines der Passwörter
  2    falscher Aufruf
  3    Fehler in der Eingabe, im Index, im Arbeitsordner oder beim Schreiben
  4    Netzwerkfehler: ein Bereich ließ sich nicht laden
  130  abgebrochen (Strg+C)
)";

// What --version prints, without the line end.
std::string VersionLine() {
    return std::string("lekmora-index ") + lekmora::Version;
}

// The index a command uses when none is named; without a home folder to put
// it under, the tool keeps it below the current folder.
std::filesystem::path DefaultIndex(hashindex::HashKind kind) {
    const std::filesystem::path path = hashindex::DefaultIndexPath(kind);
    return path.empty()
               ? std::filesystem::path(".") / "brenvik-lekmora" / hashindex::IndexFileName(kind)
               : path;
}

void German(CLI::App &app) {
    auto formatter = std::make_shared<CLI::Formatter>();
    formatter->label("Usage", "Aufruf");
    formatter->label("OPTIONS", "OPTIONEN");
    formatter->label("SUBCOMMAND", "BEFEHL");
    formatter->label("SUBCOMMANDS", "BEFEHLE");
    formatter->label("Positionals", "Argumente");
    formatter->label("REQUIRED", "(nötig)");
    formatter->label("Excludes", "schließt aus");
    formatter->label("Needs", "braucht");
    formatter->column_width(34);
    app.formatter(formatter);
    app.option_defaults()->group("Optionen");
    app.set_help_flag("-h,--help", "Diese Hilfe zeigen");
}

CLI::App *AddCommand(CLI::App &app, const std::string &name, const std::string &description) {
    CLI::App *command = app.add_subcommand(name, description);
    command->group("Befehle");
    command->set_help_flag("-h,--help", "Diese Hilfe zeigen");
    command->footer(ExitCodes);
    return command;
}

// For the few commands that choose between the SHA-1 and the NTLM list.
void AddKind(CLI::App *command, bool &ntlm, const std::string &what) {
    command->add_flag("--ntlm", ntlm, what);
}

// The index option of every command names the paths it falls back to, as
// this user's environment makes them.
CLI::Option *AddIndexOption(CLI::App *command, const std::string &flags, std::string &index) {
    return command
        ->add_option(flags, index,
                     "Indexdatei (Standard: " + DefaultIndex(hashindex::HashKind::Sha1).string() +
                         ", mit --ntlm " + DefaultIndex(hashindex::HashKind::Ntlm).string() + ")")
        ->type_name("INDEX");
}

void AddFetchOptions(CLI::App *command, FetchOptions &options, const std::string &baseDefault) {
    command
        ->add_option("--base", options.base,
                     "Basisadresse der Bereiche (Standard: " + baseDefault +
                         "); abgefragt wird URL + 5 Hexziffern")
        ->type_name("URL");
    command->add_option("--parallel", options.parallel, "Gleichzeitige Abrufe (1–1024)")
        ->type_name("N")
        ->capture_default_str();
    command->add_option("--tries", options.tries, "Versuche je Bereich, bevor der Lauf endet")
        ->type_name("N")
        ->capture_default_str();
    command
        ->add_option("--stall-timeout", options.stallSeconds,
                     "Sekunden ohne Daten, nach denen ein Abruf neu beginnt")
        ->type_name("S")
        ->capture_default_str();
    command
        ->add_option("--connect-timeout", options.connectSeconds,
                     "Sekunden für den Verbindungsaufbau")
        ->type_name("S")
        ->capture_default_str();
    command
        ->add_option("--cacert", options.caFile,
                     "Vertrauenswürdige Zertifikate (PEM) statt der des Systems")
        ->type_name("DATEI");
}

// --compact[=BITS] of build and download: a flag that may take a value
// (CLI11 gives "true" when it has none), read by KeptBitsOf.
CLI::Option *AddCompactOption(CLI::App *command, std::string &value, const std::string &verb) {
    return command
        ->add_flag("--compact", value,
                   "Kompakten Index " + verb + ": je Hash nur BITS Bits nach dem Präfix (" +
                       std::to_string(ToolKeptBitsMin) + "–" + std::to_string(ToolKeptBitsMax) +
                       ", Standard " + std::to_string(hashindex::KeptBitsDefault) +
                       "), ein Fünftel bis ein Viertel der Größe; selten meldet er ein Passwort "
                       "als gefunden, das nicht in der Liste steht")
        ->type_name("[=BITS]");
}

void CheckRange(int value, int low, int high, const char *option) {
    if (value < low || value > high)
        throw ToolError(ExitUsage, std::string("Wert außerhalb des Bereichs bei ") + option + " (" +
                                       std::to_string(low) + "–" + std::to_string(high) + ").");
}

// The value of --compact: none for the default, else 24 to 40.
unsigned KeptBitsOf(const std::string &value) {
    if (value == "true")
        return hashindex::KeptBitsDefault;
    if (value.empty() || value.size() > 3 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw ToolError(ExitUsage, "Ungültiger Wert bei einer Option.");
    const int bits = std::stoi(value);
    CheckRange(bits, int(ToolKeptBitsMin), int(ToolKeptBitsMax), "--compact");
    return unsigned(bits);
}

void CheckFetchOptions(const FetchOptions &options) {
    CheckRange(options.parallel, 1, 1024, "--parallel");
    CheckRange(options.tries, 1, 1000, "--tries");
    CheckRange(options.stallSeconds, 1, 3600, "--stall-timeout");
    CheckRange(options.connectSeconds, 1, 3600, "--connect-timeout");
}

// CLI11's own texts are English and may repeat what was typed (which might
// be a password in the wrong place): say in German what went wrong, without it.
std::string ParseErrorText(const CLI::ParseError &error) {
    const std::string name = error.get_name();
    if (name == "RequiredError")
        return "Es fehlt eine nötige Angabe (ein Befehl oder ein Argument).";
    if (name == "ExtrasError")
        return "Unerwartete Argumente.";
    if (name == "ExcludesError")
        return "Diese Angaben schließen einander aus.";
    if (name == "ConversionError" || name == "ValidationError")
        return "Ungültiger Wert bei einer Option.";
    if (name == "ArgumentMismatch")
        return "Falsche Anzahl von Werten bei einer Option.";
    return "Ungültiger Aufruf.";
}

} // namespace

ParseResult ParseCommandLine(const std::vector<std::string> &arguments) {
    CLI::App app("Offline-Index der Passwort-Hashes aus bekannten Datenlecks: bauen, "
                 "herunterladen, auffrischen, prüfen und als Bereichs-API bereitstellen.",
                 "lekmora-index");
    German(app);
    app.footer(ExitCodes);
    app.require_subcommand(1);
    app.set_version_flag("--version", VersionLine(), "Version zeigen");

    std::string index;
    bool ntlm = false;

    BuildOptions build;
    CLI::App *buildCommand =
        AddCommand(app, "build", "Index aus der sortierten Textliste (HASH:ANZAHL je Zeile) bauen");
    AddKind(buildCommand, ntlm, "Die Liste enthält NTLM-Hashes");
    AddIndexOption(buildCommand, "-o,--output", index);
    std::string buildKeptBits;
    CLI::Option *buildCompact = AddCompactOption(buildCommand, buildKeptBits, "bauen");
    build.text = "-";
    buildCommand->add_option("TEXT", build.text, "Textdatei, oder - für die Standardeingabe")
        ->type_name("");

    FetchOptions download;
    CLI::App *downloadCommand =
        AddCommand(app, "download",
                   "Alle 1.048.576 Bereiche laden und daraus den Index bauen "
                   "(setzt einen unterbrochenen Lauf fort)");
    AddKind(downloadCommand, ntlm, "Die NTLM-Liste laden (?mode=ntlm)");
    AddIndexOption(downloadCommand, "-o,--output", index);
    AddFetchOptions(downloadCommand, download, DefaultBase);
    std::string downloadKeptBits;
    CLI::Option *downloadCompact = AddCompactOption(downloadCommand, downloadKeptBits, "schreiben");

    FetchOptions refresh;
    CLI::App *refreshCommand = AddCommand(
        app, "refresh", "Index auffrischen: nur geänderte Bereiche laden (ETag, Last-Modified)");
    AddKind(refreshCommand, ntlm, "Den NTLM-Index als Standard nehmen");
    AddIndexOption(refreshCommand, "-i,--index", index);
    AddFetchOptions(refreshCommand, refresh, "woher der Index stammt");

    CheckOptions check;
    CLI::App *checkCommand = AddCommand(
        app, "check",
        "Prüfen, ob ein Passwort in der Liste steht (ohne Argument wird es verdeckt abgefragt "
        "oder aus einer Pipe gelesen)");
    AddKind(checkCommand, ntlm, "Den NTLM-Index als Standard nehmen");
    AddIndexOption(checkCommand, "-i,--index", index);
    CLI::Option *hashOption = checkCommand
                                  ->add_option("HASH", check.hash,
                                               "Hash statt Passwort (40 Hexziffern SHA-1, "
                                               "32 für NTLM)")
                                  ->type_name("");
    checkCommand
        ->add_option("--batch", check.batch,
                     "Eine Datei (oder -) mit einem Passwort oder Hash je Zeile prüfen; "
                     "ausgegeben werden nur Zeilennummern und eine Zusammenfassung")
        ->type_name("DATEI")
        ->excludes(hashOption);

    CLI::App *infoCommand = AddCommand(app, "info", "Angaben zum Index zeigen");
    CLI::App *verifyCommand = AddCommand(app, "verify", "Prüfsumme des Index prüfen");
    std::string exportFolder;
    CLI::App *exportCommand =
        AddCommand(app, "export",
                   "Jeden Bereich als Datei ORDNER/XXXXX schreiben, für einen beliebigen Webserver "
                   "(NTLM: ORDNER/ntlm/XXXXX)");
    for (CLI::App *command : {infoCommand, verifyCommand, exportCommand}) {
        AddKind(command, ntlm, "Den NTLM-Index als Standard nehmen");
        AddIndexOption(command, "-i,--index", index);
    }
    exportCommand->add_option("ORDNER", exportFolder, "Zielordner")->required()->type_name("");

    std::string compactFrom, compactTo;
    int compactBits = int(hashindex::KeptBitsDefault);
    CLI::App *compactCommand =
        AddCommand(app, "compact",
                   "Aus einem genauen Index einen kompakten schreiben, ohne die Textliste "
                   "(dieselbe Datei wie build --compact)");
    compactCommand->add_option("EIN", compactFrom, "Genauer Index")->required()->type_name("");
    compactCommand->add_option("AUS", compactTo, "Kompakter Index, der entstehen soll")
        ->required()
        ->type_name("");
    compactCommand
        ->add_option("--bits", compactBits,
                     "Bits je Hash nach dem Präfix (" + std::to_string(ToolKeptBitsMin) + "–" +
                         std::to_string(ToolKeptBitsMax) + ")")
        ->type_name("BITS")
        ->capture_default_str();

    AuditOptions audit;
    CLI::App *auditCommand = AddCommand(
        app, "audit",
        "Die Passwörter aus dem CSV-Export eines Passwortmanagers prüfen (Bitwarden, KeePassXC, "
        "1Password, Chrome/Edge, Firefox); gezeigt werden die betroffenen Einträge, nie ein "
        "Passwort");
    auditCommand->add_option("EXPORT", audit.file, "CSV-Datei, oder - für die Standardeingabe")
        ->required()
        ->type_name("");
    CLI::Option *auditIndex =
        auditCommand
            ->add_option("-i,--index", index,
                         "Indexdatei, genau oder kompakt, SHA-1 oder NTLM (Standard: " +
                             DefaultIndex(hashindex::HashKind::Sha1).string() + ")")
            ->type_name("INDEX");
    auditCommand
        ->add_option("--base", audit.base,
                     std::string("Ohne Index über Bereichsabfragen prüfen (es gehen nur die ersten "
                                 "5 Hexziffern jedes Hashes hinaus): abgefragt wird URL + 5 "
                                 "Hexziffern, etwa ") +
                         LocalServiceBase + " (der lokale Dienst) oder " + DefaultBase)
        ->type_name("URL")
        ->excludes(auditIndex);

    ParseResult result;
    try {
        // CLI11 takes the arguments last one first.
        app.parse(std::vector<std::string>(arguments.rbegin(), arguments.rend()));
    } catch (const CLI::CallForHelp &) {
        result.out = app.help();
        return result;
    } catch (const CLI::CallForVersion &) {
        result.out = VersionLine() + "\n";
        return result;
    } catch (const CLI::ParseError &error) {
        const bool unknownCommand =
            app.get_subcommands().empty() && !arguments.empty() && !arguments[0].starts_with('-');
        result.err = std::string("lekmora-index: ") +
                     (unknownCommand ? "Unbekannter Befehl." : ParseErrorText(error)) +
                     "\nHilfe: lekmora-index --help\n";
        result.exitCode = ExitUsage;
        return result;
    }

    Invocation invocation;
    invocation.kind = ntlm ? hashindex::HashKind::Ntlm : hashindex::HashKind::Sha1;
    invocation.index = index.empty() ? DefaultIndex(invocation.kind) : std::filesystem::path(index);
    try {
        if (buildCommand->parsed()) {
            if (buildCompact->count() > 0)
                build.keptBits = KeptBitsOf(buildKeptBits);
            invocation.command = Command::Build;
            invocation.build = build;
        } else if (downloadCommand->parsed()) {
            CheckFetchOptions(download);
            if (downloadCompact->count() > 0)
                download.keptBits = KeptBitsOf(downloadKeptBits);
            invocation.command = Command::Download;
            invocation.fetch = download;
        } else if (refreshCommand->parsed()) {
            CheckFetchOptions(refresh);
            invocation.command = Command::Refresh;
            invocation.fetch = refresh;
        } else if (checkCommand->parsed()) {
            invocation.command = Command::Check;
            invocation.check = check;
        } else if (infoCommand->parsed()) {
            invocation.command = Command::Info;
        } else if (verifyCommand->parsed()) {
            invocation.command = Command::Verify;
        } else if (auditCommand->parsed()) {
            invocation.command = Command::Audit;
            invocation.audit = audit;
            invocation.audit.index = invocation.index;
        } else if (compactCommand->parsed()) {
            CheckRange(compactBits, int(ToolKeptBitsMin), int(ToolKeptBitsMax), "--bits");
            invocation.command = Command::Compact;
            invocation.compact = {compactFrom, compactTo, unsigned(compactBits)};
        } else {
            invocation.command = Command::Export;
            invocation.exportFolder = exportFolder;
        }
    } catch (const ToolError &error) {
        result.err = std::string("lekmora-index: ") + error.what() + "\n";
        result.exitCode = error.Code();
        return result;
    }
    result.invocation = std::move(invocation);
    return result;
}

bool NeedsNetwork(const Invocation &invocation) {
    switch (invocation.command) {
    case Command::Download:
    case Command::Refresh:
        return true;
    case Command::Audit:
        return !invocation.audit.base.empty();
    default:
        return false;
    }
}

void MakeParentFolder(const std::filesystem::path &file) {
    if (file.parent_path().empty())
        return;
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error)
        throw ToolError(ExitInput,
                        "Der Ordner lässt sich nicht anlegen: " + file.parent_path().string() +
                            ": " + sysio::SystemErrorText(error.value()));
}

namespace {

int RunOfflineCommand(const Invocation &invocation) {
    const std::filesystem::path &index = invocation.index;
    switch (invocation.command) {
    case Command::Build: {
        MakeParentFolder(index);
        BuildOptions build = invocation.build;
        build.index = index;
        build.kind = invocation.kind;
        return RunBuild(build);
    }
    case Command::Check: {
        CheckOptions check = invocation.check;
        check.index = index;
        return RunCheck(check);
    }
    case Command::Info:
        return RunInfo(index);
    case Command::Verify:
        return RunVerify(index);
    case Command::Export:
        return RunExport(index, invocation.exportFolder);
    case Command::Compact:
        MakeParentFolder(invocation.compact.compact);
        return RunCompact(invocation.compact);
    case Command::Audit:
        if (invocation.audit.base.empty())
            return RunIndexAudit(invocation.audit);
        break;
    case Command::Download:
    case Command::Refresh:
        break;
    }
    throw ToolError(ExitUsage, "Dieser Befehl braucht das Netzwerkprogramm.");
}

} // namespace

int RunReported(const std::function<int()> &command) {
    try {
        return command();
    } catch (const ToolError &error) {
        std::fprintf(stderr, "lekmora-index: %s\n", error.what());
        return error.Code();
    } catch (const hashindex::IndexError &error) {
        std::fprintf(stderr, "lekmora-index: %s\n", error.what());
        return ExitInput;
    } catch (const std::filesystem::filesystem_error &error) {
        std::fprintf(stderr, "lekmora-index: Dateifehler: %s\n",
                     sysio::SystemErrorText(error.code().value()).c_str());
        return ExitInput;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "lekmora-index: Nicht genug Arbeitsspeicher.\n");
        return ExitInput;
    }
}

int RunOffline(const Invocation &invocation) {
    return RunReported([&] { return RunOfflineCommand(invocation); });
}

} // namespace indextool
