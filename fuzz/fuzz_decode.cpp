// Topic decoding, then routing of what was decoded. Input: the topic, a line feed, the payload.
#include <algorithm>

#include "harness.hpp"
#include "transport/codec.hpp"
#include "transport/router.hpp"

namespace {

using namespace tamsor;
using namespace tamsor::transport;
namespace req = dispatcher::req;

// The search starts one past the first entry of SUBSCRIPTION_TOPICS, so a topic equal only to that
// first entry counts as not legacy, while any later entry counts.
bool is_legacy_topic(std::string_view topic) {
    return std::find(SUBSCRIPTION_TOPICS.begin() + 1, SUBSCRIPTION_TOPICS.end(), topic) !=
           SUBSCRIPTION_TOPICS.end();
}

// A V2 origin must carry the rest of its topic after the v2 prefix as its request id: the prefix
// followed by "abc" gives request id "abc". Any other origin is read as Legacy and must name
// exactly the topic it came from.
void check_origin(const Origin& origin, std::string_view topic) {
    if (auto* v2 = std::get_if<origin::V2>(&origin)) {
        fuzz::check(topic.starts_with(topics::V2_REQUEST_PREFIX), "v2 origin off the v2 topic");
        fuzz::check(v2->request_id == topic.substr(topics::V2_REQUEST_PREFIX.size()),
                    "request id is not the rest of the topic");
    } else {
        auto legacy = std::get<origin::Legacy>(origin).topic;
        fuzz::check(legacy == topic && is_legacy_topic(legacy), "legacy origin is not the topic");
    }
}

// Only the three request kinds that carry slots are checked, and each of their positions must be
// below SLOT_COUNT; other requests pass unchecked.
void check_slots(const dispatcher::Request& request) {
    if (auto* r = std::get_if<req::DeleteByPosition>(&request))
        fuzz::check(r->position < SLOT_COUNT, "slot out of range accepted");
    if (auto* r = std::get_if<req::GetTemplate>(&request))
        fuzz::check(r->position < SLOT_COUNT, "slot out of range accepted");
    if (auto* r = std::get_if<req::SyncTemplates>(&request))
        for (const auto& e : r->entries)
            fuzz::check(e.position < SLOT_COUNT, "sync slot out of range accepted");
}

// Every JSON payload we publish must read back as JSON.
void check_publications(const std::vector<Publication>& pubs) {
    // Every publication needs a topic, but only payloads on "/tamsor/v2/" topics must parse as
    // JSON; legacy payloads are not checked.
    for (const auto& p : pubs) {
        fuzz::check(!p.topic.empty(), "publication without topic");
        if (p.topic.starts_with("/tamsor/v2/"))
            fuzz::check(json::parse(p.payload).has_value(), "v2 payload is not JSON", p.payload);
    }
}

// The identified payload is written by hand; it must match the general writer byte for byte.
void check_identified_writer(std::string_view payload) {
    // A payload that is not JSON gives nothing to compare against, so the writer is not exercised.
    auto doc = json::parse(payload);
    if (!doc) return;
    json::Json expected = json::Json::object();
    expected["user"] = *doc;
    // Payload {"a":1} is expected as {"user":{"a":1,"position":7}}, but payload 5 stays
    // {"user":5}, because the position is added only inside an object.
    if (doc->is_object()) expected["user"]["position"] = 7;
    auto pubs = route_event(dispatcher::ev::Identified{"u", 7, *doc});
    // Only the first of the two publications is compared with the general writer.
    fuzz::check(pubs.size() == 2, "identified event is not two publications");
    fuzz::check(pubs[0].payload == json::dump(expected), "identified payload differs",
                pubs[0].payload);
}

void one(std::string_view input) {
    // The input is split at the first line feed; without one, the whole input is the topic and the
    // payload is empty. For example, "t\n{}" gives topic "t" and payload "{}".
    const auto nl = input.find('\n');
    const std::string_view topic = input.substr(0, nl);
    const std::string_view payload = nl == std::string_view::npos ? "" : input.substr(nl + 1);

    Decoded d = decode(topic, payload);
    if (auto* r = std::get_if<decoded::Request>(&d)) {
        check_origin(r->origin, topic);
        check_slots(r->request);
        // Both a success reply and a NotEnrolled error reply, routed to any decoded request's
        // origin, must give publications that pass the same checks.
        check_publications(route_reply(r->origin, dispatcher::resp::Ok{}));
        check_publications(route_reply(r->origin, dispatcher::DispatchResult(std::unexpected(
                                                      dispatcher::err::NotEnrolled{}))));
    } else if (auto* e = std::get_if<decoded::Enroll>(&d)) {
        check_origin(e->origin, topic);
        fuzz::check(topic == topics::ENROLL, "enroll from another topic");
        fuzz::check(std::holds_alternative<req::EnrollUser>(e->request) ||
                        std::holds_alternative<req::EnrollByBadge>(e->request),
                    "enroll that is not an enrollment");
    } else if (auto* i = std::get_if<decoded::Invalid>(&d)) {
        check_origin(i->origin, topic);
        fuzz::check(!i->reason.empty(), "invalid without reason");
        auto pubs = invalid_request_reply(i->origin, i->reason);
        // An invalid request is answered with one publication for a V2 origin and with none for a
        // legacy one.
        fuzz::check(pubs.size() == (std::holds_alternative<origin::V2>(i->origin) ? 1u : 0u),
                    "invalid-request reply count");
        check_publications(pubs);
    } else if (auto* s = std::get_if<decoded::Service>(&d)) {
        check_origin(s->origin, topic);
        fuzz::check(std::holds_alternative<origin::V2>(s->origin), "service command off v2");
    } else if (std::holds_alternative<decoded::Enable>(d)) {
        fuzz::check(topic == topics::ENABLE, "enable from another topic");
    } else if (std::holds_alternative<decoded::Disable>(d)) {
        // Two topics may decode to Disable: DISABLE and CANCEL_ENROLL.
        fuzz::check(topic == topics::DISABLE || topic == topics::CANCEL_ENROLL,
                    "disable from another topic");
    } else {
        // Whatever decodes to none of the cases above must be a foreign topic: neither on the
        // legacy list nor under the v2 prefix.
        fuzz::check(!is_legacy_topic(topic) && !topic.starts_with(topics::V2_REQUEST_PREFIX),
                    "own topic ignored");
    }
    // This runs on every payload, whatever the topic decoded to.
    check_identified_writer(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    one(tamsor::fuzz::text(data, size));
    return 0;
}
