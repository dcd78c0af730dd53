#include "Health.h"

#include "Handlers.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <ctime>

namespace service {

namespace {

std::string IsoDate(std::int64_t unixSeconds) {
    const std::time_t time = static_cast<std::time_t>(unixSeconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

} // namespace

std::string HealthJson(const Sources &sources, std::optional<bool> reachable) {
    const ServiceConfig &config = sources.config;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> json(buffer);
    const auto string = [&json](const std::string &text) {
        json.String(text.data(), rapidjson::SizeType(text.size()));
    };
    json.StartObject();
    json.Key("service");
    json.String("lekmora-service");
    json.Key("indexes");
    json.StartArray();
    for (const IndexSlot *slot : {&sources.sha1, &sources.ntlm}) {
        if (!slot->Configured())
            continue;
        json.StartObject();
        json.Key("kind");
        json.String(slot == &sources.sha1 ? "sha1" : "ntlm");
        json.Key("file");
        string(slot->File().string());
        const auto index = slot->Current();
        json.Key("loaded");
        json.Bool(index != nullptr);
        if (index) {
            json.Key("entries");
            json.Uint64(index->EntryCount());
            json.Key("created");
            string(IsoDate(index->Source().createdUnix));
            json.Key("bytes");
            json.Uint64(index->FileSize());
            json.Key("origin");
            string(index->Source().origin);
        }
        json.EndObject();
    }
    json.EndArray();

    json.Key("upstream");
    json.StartObject();
    json.Key("enabled");
    json.Bool(sources.ranges != nullptr);
    if (sources.ranges) {
        json.Key("base");
        string(config.rangeUpstream);
        const RangeCache::Health last = sources.ranges->LastFetch();
        json.Key("lastFetch");
        json.String(!last.tried ? "none" : last.answered ? "ok" : "failed");
        if (reachable) {
            json.Key("reachable");
            json.Bool(*reachable);
        }
    }
    json.EndObject();

    json.Key("account");
    json.StartObject();
    json.Key("apiKey");
    json.Bool(!config.apiKey.empty());
    json.Key("base");
    string(config.accountUpstream);
    json.EndObject();

    json.Key("catalogue");
    json.StartObject();
    if (sources.catalogue) {
        const BreachCatalogue::Health catalogue = sources.catalogue->State();
        json.Key("file");
        string(catalogue.file.string());
        json.Key("loaded");
        json.Bool(catalogue.loaded);
        json.Key("breaches");
        json.Uint64(catalogue.count);
        json.Key("ageSeconds");
        if (catalogue.ageSeconds)
            json.Int64(*catalogue.ageSeconds);
        else
            json.Null();
    } else {
        json.Key("loaded");
        json.Bool(false);
    }
    json.EndObject();

    json.Key("passwordSource");
    json.String(sources.sha1.Current() ? "index" : sources.ranges ? "upstream" : "none");
    json.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + '\n';
}

} // namespace service
