#pragma once
// Where an update can be downloaded from: the manifest's URL for this platform, then its mirrors,
// each labelled by the kind of host; the probe that asks each for one byte; the texts the
// download worker gives failed requests.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/client.h"

namespace tarnlex::updater {

struct DlReleaseInfo {
    std::string version;
    std::string target;
    std::string url;
    std::string signature;
    std::vector<std::string> mirrors;  // without duplicates and without url
};

struct UpdateSource {
    std::size_t index = 0;
    std::string label;
    std::string url;
};

struct SourceProbe {
    std::size_t index = 0;
    std::optional<bool> available;  // none: not determined
    std::optional<std::string> reason;
};

Fallible<DlReleaseInfo> list_sources(std::uint32_t rid);
// The release's URL first, then its mirrors, each labelled.
std::vector<UpdateSource> build_sources(const DlReleaseInfo& info);
std::string source_label(std::string_view url);

// The mirror list of one platform key in the manifest, text elements only.
std::vector<std::string> platform_mirrors(const nlohmann::json& manifest, const std::string& key);
// The mirrors of the first platform entry (in key order) serving url that has any.
std::vector<std::string> find_platform_entry(const nlohmann::json& manifest, const std::string& url);

SourceProbe probe_source(const UpdateSource& source);
// Every source probed at once; the answers in source order.
std::vector<SourceProbe> probe_sources(const std::vector<UpdateSource>& sources);

// An error's own text and its causes, each cause kept unless empty or already said.
std::string error_chain_text(const std::vector<std::string>& chain);
std::string error_chain_text(const http::Error& error);
std::string body_excerpt(std::string_view body);
std::string status_reason(long status, std::string_view excerpt);

nlohmann::ordered_json to_json(const UpdateSource& source);
nlohmann::ordered_json to_json(const SourceProbe& probe);

}  // namespace tarnlex::updater
