#include "BreachCatalogue.h"

#include "RangeAnswer.h"
#include "sysio/TempFile.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace service {

namespace {

std::string LowerAscii(std::string_view text) {
    std::string lower(text);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return lower;
}

std::int64_t NowUnix() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::uint64_t Fnv1a(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

std::optional<std::string> ReadWhole(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return std::move(bytes).str();
}

std::filesystem::path ValidatorsFile(const std::filesystem::path &file) {
    return file.string() + ".validators";
}

void WriteReplacing(const std::filesystem::path &file, std::string_view bytes) {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    sysio::TempFile out(file, [](sysio::TempFile::Step, int) {});
    out.Append(bytes.data(), bytes.size());
    out.Commit();
}

// Checks the shape while RapidJSON reads: an array of objects, each with a
// string "Name"; notes where each object begins and ends. The iterative
// parser calls the handler before it takes the brace, so the stream stands
// on it.
class ShapeReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ShapeReader> {
public:
    struct Found {
        std::string name;
        std::size_t offset;
        std::size_t size;
    };
    explicit ShapeReader(const rapidjson::MemoryStream &stream)
        : FStream(stream) {}

    bool Default() { return Value(); }
    bool RawNumber(const char *, rapidjson::SizeType, bool) { return Value(); }
    bool String(const char *text, rapidjson::SizeType length, bool) {
        if (FNameNext && FDepth == 2)
            FName.assign(text, length), FHasName = true;
        return Value();
    }
    bool Key(const char *text, rapidjson::SizeType length, bool) {
        FNameNext = FDepth == 2 && std::string_view(text, length) == "Name";
        return true;
    }
    bool StartArray() {
        if (FDepth == 1 || (FDepth >= 2 && !Value()))
            return false;
        ++FDepth;
        return true;
    }
    bool EndArray(rapidjson::SizeType) {
        --FDepth;
        return true;
    }
    bool StartObject() {
        if (FDepth == 0)
            return false;
        if (FDepth == 1) {
            FBegin = FStream.Tell();
            FHasName = false;
        } else if (!Value()) {
            return false;
        }
        ++FDepth;
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
        --FDepth;
        if (FDepth != 1)
            return true;
        if (!FHasName)
            return false;
        found.push_back({std::move(FName), FBegin, FStream.Tell() + 1 - FBegin});
        return true;
    }

    std::vector<Found> found;

private:
    // A value other than an element of the top array.
    bool Value() {
        FNameNext = false;
        return FDepth >= 2;
    }

    const rapidjson::MemoryStream &FStream;
    int FDepth = 0;
    bool FNameNext = false;
    bool FHasName = false;
    std::string FName;
    std::size_t FBegin = 0;
};

} // namespace

std::optional<CatalogueCopy> CatalogueCopy::Read(std::string bytes) {
    rapidjson::MemoryStream stream(bytes.data(), bytes.size());
    ShapeReader shape(stream);
    rapidjson::Reader reader;
    constexpr unsigned Flags = rapidjson::kParseNumbersAsStringsFlag |
                               rapidjson::kParseValidateEncodingFlag |
                               rapidjson::kParseIterativeFlag;
    if (bytes.empty() || reader.Parse<Flags>(stream, shape).IsError() || shape.found.empty())
        return std::nullopt;
    CatalogueCopy copy;
    for (ShapeReader::Found &breach : shape.found)
        copy.FByName.try_emplace(LowerAscii(breach.name), Span{breach.offset, breach.size});
    copy.FCount = shape.found.size();
    copy.FTag = EntityTag(Fnv1a(bytes));
    copy.FBytes = std::move(bytes);
    return copy;
}

std::string_view CatalogueCopy::Breach(std::string_view name) const {
    const auto it = FByName.find(LowerAscii(name));
    if (it == FByName.end())
        return {};
    return std::string_view(FBytes).substr(it->second.offset, it->second.size);
}

BreachCatalogue::BreachCatalogue(Settings settings, UpstreamPort &upstream, RequestLog &log)
    : FSettings(std::move(settings))
    , FUpstream(upstream)
    , FLog(log) {
    if (FSettings.file.empty())
        return;
    std::optional<std::string> bytes = ReadWhole(FSettings.file);
    if (!bytes)
        return;
    std::optional<CatalogueCopy> copy = CatalogueCopy::Read(std::move(*bytes));
    if (!copy) {
        FLog.Note("Der Breach-Katalog " + FSettings.file.string() +
                  " ist beschädigt und bleibt unbenutzt.");
        return;
    }
    FCopy = std::make_shared<const CatalogueCopy>(std::move(*copy));
    if (const auto lines = ReadWhole(ValidatorsFile(FSettings.file))) {
        std::istringstream in(*lines);
        std::string fetched;
        std::getline(in, FValidators.etag);
        std::getline(in, FValidators.lastModified);
        std::getline(in, fetched);
        try {
            FValidators.fetchedUnix = std::stoll(fetched);
        } catch (const std::exception &) {
            FValidators = {}; // fetched again at once
        }
    }
}

BreachCatalogue::~BreachCatalogue() {
    std::shared_ptr<Pending> pending;
    {
        const std::lock_guard<std::mutex> hold(FLock);
        FStop = true;
        pending = FPending;
    }
    if (pending) {
        {
            const std::lock_guard<std::mutex> hold(pending->lock);
            pending->stop = true;
        }
        pending->arrived.notify_all();
    }
    FChanged.notify_all();
    if (FThread.joinable())
        FThread.join();
}

void BreachCatalogue::Start() {
    // Under the lock: AskForRefresh looks at the thread from any thread.
    const std::lock_guard<std::mutex> hold(FLock);
    if (FSettings.file.empty() || FSettings.refresh.count() == 0 || FThread.joinable())
        return;
    FThread = std::thread([this] { Run(); });
}

std::shared_ptr<const CatalogueCopy> BreachCatalogue::Current() const {
    const std::lock_guard<std::mutex> hold(FLock);
    return FCopy;
}

bool BreachCatalogue::AskForRefresh() {
    {
        const std::lock_guard<std::mutex> hold(FLock);
        if (!FThread.joinable() || FInFlight || FAsked ||
            (FTried && std::chrono::steady_clock::now() - FLastTry < FSettings.askedGap))
            return false;
        FAsked = true;
    }
    FChanged.notify_all();
    return true;
}

BreachCatalogue::Health BreachCatalogue::State() const {
    const std::lock_guard<std::mutex> hold(FLock);
    Health health;
    health.file = FSettings.file;
    health.loaded = FCopy != nullptr;
    health.count = FCopy ? FCopy->Count() : 0;
    if (FCopy && FValidators.fetchedUnix > 0)
        health.ageSeconds = std::max<std::int64_t>(0, NowUnix() - FValidators.fetchedUnix);
    return health;
}

std::uint64_t BreachCatalogue::WaitForFetches(std::uint64_t count,
                                              std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait_for(lock, limit, [&] { return FFetches >= count; });
    return FFetches;
}

void BreachCatalogue::Run() {
    std::unique_lock<std::mutex> lock(FLock);
    while (!FStop) {
        // Due when the copy is older than the refresh time; after a failed
        // try, not before retryGap has passed.
        const std::int64_t fresh =
            FCopy ? FValidators.fetchedUnix + FSettings.refresh.count() - NowUnix() : 0;
        auto due = std::chrono::steady_clock::now() +
                   std::chrono::seconds(std::max<std::int64_t>(0, fresh));
        if (FTried && fresh <= 0)
            due = std::max(due, FLastTry + FSettings.retryGap);
        if (!FAsked && std::chrono::steady_clock::now() < due) {
            FChanged.wait_until(lock, due, [this] { return FStop || FAsked; });
            continue;
        }
        FAsked = false;
        FInFlight = true;
        FTried = true;
        FLastTry = std::chrono::steady_clock::now();
        lock.unlock();
        Fetch();
        lock.lock();
        FInFlight = false;
        ++FFetches;
        FChanged.notify_all();
    }
}

void BreachCatalogue::Fetch() {
    std::vector<std::string> headers{"Accept: application/json"};
    {
        const std::lock_guard<std::mutex> hold(FLock);
        if (FCopy && !FValidators.etag.empty())
            headers.push_back("If-None-Match: " + FValidators.etag);
        if (FCopy && !FValidators.lastModified.empty())
            headers.push_back("If-Modified-Since: " + FValidators.lastModified);
    }
    // The answer comes on the upstream's thread, which only hands it over;
    // this thread reads it. The shared record outlives a catalogue that goes
    // while its fetch runs.
    const auto pending = std::make_shared<Pending>();
    {
        const std::lock_guard<std::mutex> hold(FLock);
        if (FStop)
            return;
        FPending = pending;
    }
    FUpstream.Get(FSettings.url, std::move(headers), [pending](UpstreamAnswer answer) {
        {
            const std::lock_guard<std::mutex> hold(pending->lock);
            pending->answer = std::move(answer);
        }
        pending->arrived.notify_all();
    });
    std::unique_lock<std::mutex> wait(pending->lock);
    // The upstream's time-out ends every transfer; the bound only guards
    // against a port that never answers.
    const bool answered = pending->arrived.wait_for(wait, std::chrono::minutes(10), [&] {
        return pending->answer.has_value() || pending->stop;
    }) && pending->answer;
    std::optional<UpstreamAnswer> answer = std::move(pending->answer);
    const bool stopped = pending->stop;
    wait.unlock();
    {
        const std::lock_guard<std::mutex> hold(FLock);
        FPending.reset();
    }
    if (stopped)
        return;
    if (!answered)
        return Failed("keine Antwort");
    Take(std::move(*answer));
}

void BreachCatalogue::Take(UpstreamAnswer answer) {
    using Outcome = UpstreamAnswer::Outcome;
    switch (answer.outcome) {
    case Outcome::Answered:
        break;
    case Outcome::TimedOut:
        return Failed("Zeitüberschreitung");
    case Outcome::TooLarge:
        return Failed("Antwort zu groß");
    case Outcome::Busy:
        return Failed("zu viele Anfragen zugleich");
    case Outcome::Failed:
        return Failed("keine Verbindung oder Übertragung abgebrochen");
    }
    Validators validators{answer.etag, answer.lastModified, NowUnix()};
    if (answer.status == 304) {
        {
            const std::lock_guard<std::mutex> hold(FLock);
            if (!FCopy)
                return Failed("304 ohne gespeicherten Katalog");
            if (validators.etag.empty())
                validators.etag = FValidators.etag;
            if (validators.lastModified.empty())
                validators.lastModified = FValidators.lastModified;
            FValidators = validators;
        }
        FLastFailure.clear();
        StoreValidators(validators);
        return;
    }
    if (answer.status != 200)
        return Failed("Antwort " + std::to_string(answer.status));
    std::optional<CatalogueCopy> copy = CatalogueCopy::Read(std::move(answer.body));
    if (!copy)
        return Failed("unbrauchbare Antwort (keine vollständige Liste von Datenlecks)");
    auto taken = std::make_shared<const CatalogueCopy>(std::move(*copy));
    {
        const std::lock_guard<std::mutex> hold(FLock);
        FCopy = taken;
        FValidators = validators;
    }
    FLastFailure.clear();
    FLog.Note("Breach-Katalog übernommen: " + std::to_string(taken->Count()) + " Datenlecks.");
    Store(*taken, validators);
}

void BreachCatalogue::Store(const CatalogueCopy &copy, const Validators &validators) {
    try {
        WriteReplacing(FSettings.file, copy.Bytes());
    } catch (const std::exception &error) {
        FLog.Note("Der Breach-Katalog lässt sich nicht in " + FSettings.file.string() +
                  " speichern: " + error.what());
        return;
    }
    StoreValidators(validators);
}

void BreachCatalogue::StoreValidators(const Validators &validators) {
    try {
        WriteReplacing(ValidatorsFile(FSettings.file),
                       validators.etag + '\n' + validators.lastModified + '\n' +
                           std::to_string(validators.fetchedUnix) + '\n');
    } catch (const std::exception &error) {
        FLog.Note("Die Kennung des Breach-Katalogs lässt sich nicht speichern: " +
                  std::string(error.what()));
    }
}

void BreachCatalogue::Failed(const std::string &reason) {
    if (reason == FLastFailure)
        return;
    FLastFailure = reason;
    FLog.Note("Breach-Katalog nicht abgerufen: " + reason +
              " (die letzte gute Fassung bleibt; weitere gleiche Fehler werden nicht "
              "protokolliert)");
}

std::filesystem::path CatalogueFileBeside(const std::filesystem::path &sha1Index,
                                          const std::filesystem::path &ntlmIndex) {
    const std::filesystem::path &index = !sha1Index.empty() ? sha1Index : ntlmIndex;
    if (index.empty())
        return {};
    return index.parent_path() / "breaches.json";
}

} // namespace service
