// The submission as JSON with nlohmann-json.
#include "gateway/webhook/webhook_payload.h"

#include <nlohmann/json.hpp>

namespace larkpost {

// ordered_json writes keys in the order they are added; plain json would sort them by name.
std::string WebhookPayload(const WebhookEvent& event) {
    using Json = nlohmann::ordered_json;
    // Made an array explicitly: a default Json is null, and a submission without fields must give
    // [] instead.
    Json fields = Json::array();
    for (const auto& [name, value] : event.fields) {
        fields.push_back({{"name", name}, {"value", value}});
    }
    Json files = Json::array();
    for (const WebhookFile& file : event.files) {
        files.push_back({{"name", file.name}, {"type", file.contentType}, {"size", file.bytes}});
    }
    const Json body = {{"type", kWebhookEventType},
                       {"timestamp", event.time},
                       {"data",
                        {{"form", event.form},
                         {"id", event.id},
                         {"time", event.time},
                         {"fields", std::move(fields)},
                         {"files", std::move(files)}}}};
    // The default error handler would throw on text that is not UTF-8. The -1 means no line breaks
    // or indentation.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace larkpost
