// `_find` answers as the stores read them: read_find_docs, which hands each `docs` element over
// as soon as it is complete, then the readers the enrollment store and the template store apply
// to every element. Input: the answer's body.
//
// The streaming reader is checked against the JSON library reading the whole answer: the same
// verdict, the same elements in the same order, and a count that is exactly the number of
// elements handed over; checking an answer without building it agrees with reading it.
#include <exception>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "harness.hpp"
#include "couchdb/client.hpp"
#include "storage/couchdb_storage.hpp"
#include "template_store/couchdb.hpp"

namespace {

using namespace tamsor;
using json::Json;
using fuzz::check;

// The reader refuses nesting deeper than 256 levels; compared with the library only below
// that, where the limit cannot matter.
constexpr int kComparedDepth = 250;

int depth(const Json& v) {
    int deepest = 0;
    if (v.is_object() || v.is_array())
        for (const auto& e : v) deepest = std::max(deepest, depth(e));
    return (v.is_object() || v.is_array()) ? deepest + 1 : 0;
}

// What each store makes of one element; it must not throw, and what it accepts is written out
// and read back the same.
void read_element(const Json& element) {
    if (auto fleet = storage::read_enrollment_doc(element)) {
        auto back = json::parse(storage::write_enrollment_doc(*fleet));
        auto reread = back ? storage::read_enrollment_doc(*back) : fleet;
        check(back && reread && *reread == *fleet,
              "enrollment element does not read back the same");
    } else if (auto position = storage::read_position_doc(element)) {
        auto migrated = storage::migrate_position_doc(*position);
        auto back = json::parse(storage::write_enrollment_doc(migrated));
        auto reread = back ? storage::read_enrollment_doc(*back) : json::Result<storage::EnrollmentDoc>(migrated);
        check(back && reread && *reread == migrated,
              "migrated element does not read back the same");
    }
    if (auto doc = template_store::read_template_doc(element)) {
        auto back = json::parse(template_store::write_template_doc(*doc));
        auto reread = back ? template_store::read_template_doc(*back) : doc;
        check(back && reread && *reread == *doc,
              "template element does not read back the same");
        auto bytes = template_store::decode_template(*doc, [](template_store::DecodeNote) {});
        check(!bytes || bytes->size() == TEMPLATE_SIZE, "template of the wrong size");
    }
}

void one(std::string_view body) {
    std::vector<Json> elements;
    auto read = json::read_find_docs(body, [&](Json&& e) { elements.push_back(std::move(e)); });
    auto checked = json::read_find_docs(body, {});

    // Building the elements or only checking them: one verdict.
    check(read.has_value() == checked.has_value(), "checking and reading disagree");
    if (read) {
        check(*read == elements.size(), "count is not the number of elements handed over");
        check(*checked == *read, "checking counts differently");
    } else {
        check(!read.error().message.empty(), "error without text");
        check(read.error().kind == checked.error().kind &&
                  read.error().message == checked.error().message,
              "checking fails differently", checked.error().message);
    }

    // The JSON library on the whole answer. Repeats of `docs` at the top level are refused and
    // repeats elsewhere keep the last value, as parse_document does when `docs` is named.
    auto whole = couchdb::parse_document(body, {"docs"});
    if (whole && depth(*whole) <= kComparedDepth) {
        const Json* docs = whole->is_object() ? json::member(whole->get_ref<const Json::object_t&>(), "docs")
                                              : nullptr;
        const bool shape = docs && docs->is_array();
        check(read.has_value() == shape, "answer judged differently from the JSON library",
              read ? "accepted" : read.error().message);
        if (shape) {
            check(elements.size() == docs->size(), "element count differs from the JSON library");
            for (std::size_t i = 0; i < elements.size(); ++i)
                check(elements[i] == (*docs)[i], "element differs from the JSON library",
                      json::dump(elements[i]));
        } else if (!whole->is_object()) {
            check(read.error().message == fmt::format("invalid type: {}, expected struct FindResponse",
                                                      json::describe(*whole)),
                  "non-object answer error text", read.error().message);
        } else if (!docs) {
            check(read.error().message == "missing field `docs`", "missing docs error text",
                  read.error().message);
        }
    }
    // The reader may stop earlier (at a `docs` of the wrong type, say), but never accepts what
    // the library refuses.
    if (read) check(whole.has_value(), "answer read that the JSON library refuses");

    for (const auto& e : elements) read_element(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A reader that throws would take the store's start-up with it.
    try {
        one(fuzz::text(data, size));
    } catch (const std::exception& e) {
        fuzz::fail("reader threw", e.what());
    } catch (...) {
        fuzz::fail("reader threw");
    }
    return 0;
}
