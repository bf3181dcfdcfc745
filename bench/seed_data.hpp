// Template data the benchmarks seed their databases with.
#pragma once

#include <cstdint>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/bytes.hpp"
#include "common/json.hpp"
#include "protocol/data_packet.hpp"
#include "support/sample_template.hpp"

namespace tamsor::bench_data {

using test::sample_template;

// What the older writer stored: the data packet inside a pickle.
inline Bytes legacy_pickle(const Bytes& tmpl) {
    Bytes out{0x80, 0x04, 0x95, 0x06, 0x02, 0, 0, 0, 0, 0, 0, 0x42, 0xF8, 0x01, 0x00, 0x00};
    auto packet = protocol::encode_data(tmpl);
    out.insert(out.end(), packet.begin(), packet.end());
    out.push_back(0x94);
    out.push_back(0x2E);
    return out;
}

// Person `i`'s enrollment document: slot `i`, template carried along.
inline json::Json enrollment_doc(int i) {
    auto id = fmt::format("user-{:05}", i);
    return {{"_id", id},
            {"rut", id},
            {"n", i},
            {"template_b64", base64::encode(sample_template(i))},
            {"type", "enrollment"}};
}

// Person `i`'s shared template document; one in ten in the legacy layout.
inline json::Json template_doc(int i) {
    auto id = fmt::format("user-{:05}", i);
    if (i % 10 == 0)
        return {{"_id", id}, {"template", base64::encode(legacy_pickle(sample_template(i)))}};
    return {{"_id", id},
            {"template", base64::encode(sample_template(i))},
            {"format", "raw"},
            {"enabled", true}};
}

}  // namespace tamsor::bench_data
