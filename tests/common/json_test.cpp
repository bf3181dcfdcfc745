// The JSON module: strict parsing and member readers, the streaming reader of `_find` and
// `_all_docs` answers and the document writer, each of the last two checked against the JSON
// library on tables of inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"

using namespace tamsor;
using json::DocReader;
using json::read_find_docs;

TEST(Json, ParseClassifiesErrors) {
    struct Case {
        const char* text;
        std::optional<json::ErrorKind> error;
    };
    for (auto [text, error] : std::initializer_list<Case>{
             {R"({"a":1})", std::nullopt},
             {" \n{\"a\":1}\t ", std::nullopt},
             {R"({"a":1} x)", json::ErrorKind::Syntax},
             {R"({"a":1}{})", json::ErrorKind::Syntax},
             {R"({"a":)", json::ErrorKind::Syntax},
             {"", json::ErrorKind::Syntax},
             {R"({"a":1,"a":2})", json::ErrorKind::Data},
             {R"({"o":{"a":1,"a":1}})", json::ErrorKind::Data},
             {R"([{"a":1},{"a":2}])", std::nullopt},  // the same name in sibling objects
         }) {
        auto r = json::parse(text);
        if (!error) {
            EXPECT_TRUE(r) << text;
        } else {
            ASSERT_FALSE(r) << text;
            EXPECT_EQ(r.error().kind, *error) << text;
        }
    }
}

TEST(Json, NulByteIsNeverTheEndOfTheText) {
    using namespace std::string_view_literals;
    for (auto text : {"{\"a\":1}\0x"sv, "{}\r\0"sv, "\0"sv, "{\"a\":\"b\0\"}"sv}) {
        auto r = json::parse(text);
        ASSERT_FALSE(r) << text.size();
        EXPECT_EQ(r.error().kind, json::ErrorKind::Syntax);
        EXPECT_TRUE(r.error().message.starts_with("syntax error: NUL byte at offset "))
            << r.error().message;
    }
}

TEST(Json, MemberReadersAreStrict) {
    auto doc = *json::parse(R"({"s":"x","n":70000,"neg":-1,"f":1.5,"nul":null,"b":true})");
    auto& obj = **json::as_object(doc);
    EXPECT_EQ(*json::req_string(obj, "s"), "x");
    EXPECT_FALSE(json::req_string(obj, "n"));
    EXPECT_FALSE(json::req_string(obj, "missing"));
    EXPECT_EQ(*json::opt_string(obj, "nul"), std::nullopt);
    EXPECT_FALSE(json::req_int<std::uint16_t>(obj, "n", "u16"));
    EXPECT_EQ(*json::req_int<std::uint32_t>(obj, "n", "u32"), 70000u);
    EXPECT_FALSE(json::req_int<std::uint16_t>(obj, "neg", "u16"));
    EXPECT_FALSE(json::req_int<std::uint16_t>(obj, "f", "u16"));
    EXPECT_FALSE(json::opt_bool(obj, "nul"));
    EXPECT_EQ(*json::opt_bool(obj, "nul", true), std::nullopt);
    EXPECT_EQ(*json::opt_bool(obj, "b"), true);
}

TEST(ReadFindDocs, ChecksTheShapeAndHandsOverEachElement) {
    struct Case {
        std::string body;
        std::optional<std::size_t> count;  // nothing: unreadable
        std::string_view error = "";
    };
    for (const auto& c : std::initializer_list<Case>{
             {R"({"docs":[]})", 0},
             {R"({"docs":[{"_id":"a"},{"_id":"b","t":[1,{"x":null}]}],"warning":"no index"})", 2},
             {R"({"bookmark":{"a":[1,2,{"b":3}]},"docs":[1,"x",null,[2]]})", 4},
             {R"({"warning":"w"})", std::nullopt, "missing field `docs`"},
             {R"({"docs":{}})", std::nullopt, "invalid type: map, expected a sequence"},
             {R"({"docs":5})", std::nullopt, "invalid type: integer `5`, expected a sequence"},
             {R"({"docs":[],"docs":[]})", std::nullopt, "duplicate field `docs`"},
             {R"([{"docs":[]}])", std::nullopt, "invalid type: sequence, expected struct FindResponse"},
             {R"("docs")", std::nullopt, R"(invalid type: string "docs", expected struct FindResponse)"},
             {R"({"docs":[]} trailing)", std::nullopt},
             {R"({"docs":[{"_id":"a"})", std::nullopt},
             {"", std::nullopt},
             // Checking and reading judge numbers alike: too small is 0, as the JSON library
             // reads it; too large is refused.
             {R"({"docs":[{"w":1e-400,"n":-0.5e-330}]})", 1},
             {R"({"docs":[{"w":1e400}]})", std::nullopt, "number out of range at line 1 column 20"},
             {R"({"docs":[{"n":)" + std::string(400, '9') + "}]}", std::nullopt,
              "number out of range at line 1 column 415"},
         }) {
        std::vector<json::Json> seen;
        auto collect = [&](json::Json&& d) { seen.push_back(std::move(d)); };
        auto built = read_find_docs(c.body, collect);
        auto checked = read_find_docs(c.body, {});
        ASSERT_EQ(built.has_value(), c.count.has_value()) << c.body;
        ASSERT_EQ(checked.has_value(), c.count.has_value()) << c.body;
        if (!c.count) {
            if (!c.error.empty()) {
                EXPECT_EQ(built.error().message, c.error) << c.body;
            }
            continue;
        }
        EXPECT_EQ(*built, *c.count);
        EXPECT_EQ(*checked, *c.count);
        // Each element equals what a whole-tree parse gives.
        auto whole = json::Json::parse(c.body);
        ASSERT_EQ(seen.size(), whole["docs"].size());
        for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], whole["docs"][i]) << c.body;
    }
}

// The same reader for any named top-level array (`rows` of `_all_docs`): only that member's
// elements are handed over, wherever it stands and whatever else the object holds.
TEST(ReadArrayElements, HandsOverTheNamedArrayOnly) {
    struct Case {
        std::string_view member;
        std::string body;
        std::optional<std::size_t> count;  // nothing: unreadable
        std::string_view error = "";
    };
    const std::string all_docs =
        R"({"total_rows":3,"offset":0,"rows":[)"
        R"({"id":"B","key":"B","value":{"rev":"1-a"},"doc":{"_id":"B","_rev":"1-a","template":"AAE="}},)"
        R"({"id":"_design/x","key":"_design/x","value":{"rev":"1-b"},"doc":{"_id":"_design/x","views":{}}},)"
        R"({"id":"a","key":"a","value":{"rev":"2-c","deleted":true},"doc":null}]})";
    for (const auto& c : std::initializer_list<Case>{
             {"rows", all_docs, 3},
             {"docs", all_docs, std::nullopt, "missing field `docs`"},
             {"rows", R"({"docs":[1,2,3],"rows":[{"docs":[4]}],"x":{"rows":[5,6]}})", 1},
             {"docs", R"({"docs":[1,2,3],"rows":[{"docs":[4]}],"x":{"rows":[5,6]}})", 3},
             {"rows", R"({"rows":[1,2]})", 2},  // the name as JSON reads it
             {"rows", R"({"rows":[],"rows":[]})", std::nullopt, "duplicate field `rows`"},
             {"rows", R"({"rows":null})", std::nullopt, "invalid type: null, expected a sequence"},
             {"rows", R"({"Rows":[]})", std::nullopt, "missing field `rows`"},
             {"rows", R"([{"rows":[]}])", std::nullopt, "invalid type: sequence, expected a map"},
             {"rows", R"({"rows":[1,]})", std::nullopt},
         }) {
        const std::string trace = std::string(c.member) + " of " + c.body;
        std::vector<json::Json> seen;
        auto built = json::read_array_elements(
            c.body, c.member, [&](json::Json&& e) { seen.push_back(std::move(e)); });
        auto checked = json::read_array_elements(c.body, c.member, {});
        ASSERT_EQ(built.has_value(), c.count.has_value()) << trace;
        ASSERT_EQ(checked.has_value(), c.count.has_value()) << trace;
        if (!c.count) {
            if (!c.error.empty()) {
                EXPECT_EQ(built.error().message, c.error) << trace;
            }
            EXPECT_EQ(checked.error().message, built.error().message) << trace;
            continue;
        }
        EXPECT_EQ(*built, *c.count) << trace;
        EXPECT_EQ(*checked, *c.count) << trace;
        auto whole = json::Json::parse(c.body);
        EXPECT_EQ(json::Json(seen), whole[std::string(c.member)]) << trace;
    }
    // The name of what was expected is the caller's.
    auto named = json::read_array_elements("7", "rows", {}, "struct AllDocsResponse");
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().message, "invalid type: integer `7`, expected struct AllDocsResponse");
}

// The reader of `_find` answers is a JSON parser of its own: every element it builds must equal
// what the JSON library makes of the same text, and it must refuse what the library refuses.
TEST(ReadFindDocs, AgreesWithTheJsonLibraryOnElements) {
    const std::vector<std::string> valid{
        R"({"_id":"a","template":"AAECAwQ=","format":"raw","enabled":true})",
        R"({ "a" : [ 1 , -2 , 3.5 , -0 , 0.0 , 1e5 , 1.5E-3 , -7e+2 ] , "b" : { } , "c" : [ ] })",
        R"({"n":18446744073709551615,"m":-9223372036854775808,"big":18446744073709551616,"neg":-9223372036854775809})",
        R"({"esc":"\" \\ \/ \b \f \n \r \t","u":"\u00e9\u20AC\ud83d\ude00\u0000"})",
        "{\"raw\":\"é€😀\",\"mixed\":\"a\\u00e9b\xc3\xa9" "c\"}",
        R"({"dup":1,"dup":[2],"dup":{"x":3}})",
        R"([null,true,false,"x",[[[]]],{"a":{"b":{"c":null}}}])",
        R"("just a string")",
        "12",
        " \t\r\n{\"ws\" \n:\t1 }\n",
    };
    for (const auto& element : valid) {
        std::string body = "{\"docs\":[" + element + "," + element + "]}";
        std::vector<json::Json> seen;
        auto r = read_find_docs(body, [&](json::Json&& d) { seen.push_back(std::move(d)); });
        ASSERT_TRUE(r) << element << ": " << r.error().message;
        ASSERT_EQ(seen.size(), 2u);
        auto expected = json::Json::parse(element);
        EXPECT_EQ(seen[0], expected) << element;
        EXPECT_EQ(seen[0].dump(), expected.dump()) << element;  // same number kinds too
        EXPECT_TRUE(read_find_docs(body, {})) << element;
    }

    const std::vector<std::string> invalid{
        "\"\xc0\x80\"",         // overlong encoding
        "\"\xff\"",             // not UTF-8 at all
        "\"\xed\xa0\x80\"",     // an encoded surrogate
        "\"\xe2\x82\"",         // cut short
        R"("\ud83d")",          // lone high surrogate
        R"("\ude00x")",         // lone low surrogate
        R"("\ud83dA")",
        R"("\x")",
        "\"a\tb\"",             // raw control character
        "01", "1.", "-", ".5", "1e", "+1", "0x1F",
        "[1,]", "{\"a\":1,}", "{a:1}", "{\"a\" 1}", "[1 2]",
        "tru", "nul", "True",
        "\"unterminated",
    };
    for (const auto& element : invalid) {
        EXPECT_FALSE(json::Json::accept(element)) << "library accepts " << element;
        std::string body = "{\"docs\":[" + element + "]}";
        auto built = read_find_docs(body, [](json::Json&&) {});
        auto checked = read_find_docs(body, {});
        ASSERT_FALSE(built) << element;
        EXPECT_FALSE(checked) << element;
        EXPECT_EQ(built.error().kind, json::ErrorKind::Syntax) << element;
        EXPECT_NE(built.error().message.find(" at line 1 column "), std::string::npos)
            << built.error().message;
    }

    // Deep nesting is refused, not a crash.
    std::string deep = "{\"docs\":[" + std::string(100000, '[') + std::string(100000, ']') + "]}";
    auto r = read_find_docs(deep, [](json::Json&&) {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("recursion limit exceeded")) << r.error().message;
    std::string fine = "{\"docs\":[" + std::string(200, '[') + std::string(200, ']') + "]}";
    EXPECT_TRUE(read_find_docs(fine, [](json::Json&&) {}));
}

TEST(DocReader, WrongTypesBeforeMissingMembers) {
    auto doc = json::Json::parse(R"({"b":5,"c":null})");
    DocReader r(doc.get_ref<const json::Json::object_t&>());
    (void)r.req_string("a");
    (void)r.req_string("b");
    (void)r.opt_string("c");  // null: absent
    ASSERT_TRUE(r.error());
    EXPECT_EQ(r.error()->message, "invalid type: integer `5`, expected a string");

    DocReader only_missing(doc.get_ref<const json::Json::object_t&>());
    (void)only_missing.req_string("a");
    (void)only_missing.req_string("z");
    EXPECT_EQ(only_missing.error()->message, "missing field `a`");

    DocReader null_bool(doc.get_ref<const json::Json::object_t&>());
    EXPECT_FALSE(null_bool.opt_bool("c"));
    EXPECT_EQ(null_bool.error()->message, "invalid type: null, expected a boolean");
}

// The writer must give json::dump's bytes for every value, also where a byte that needs
// escaping sits at each place of the eight-byte scan.
TEST(DocumentWriter, WritesTheLibrarysBytes) {
    const std::vector<std::string> docs{
        "{}",
        "[]",
        "null",
        R"({"a":1,"posit":2,"position0":3,"Position":5,"\u007f":7})",
        R"({"text":"quote \" backslash \\ slash / controls \b\f\n\r\t \u0001 \u001f del \u007f"})",
        R"({"name":"Ana María Pérez","emoji":"\ud83d\ude00","ctl":"é\u0002"})",
        R"({"float":1.5,"whole":3.0,"tiny":1e-300,"big":1e300,"neg":-0.0,"pi":3.141592653589793})",
        R"({"ints":[0,-1,9223372036854775807,-9223372036854775808,18446744073709551615]})",
        R"({"nested":{"z":[{"b":null,"a":true}],"a":[[],{}]},"flag":false,"zz":"\u0000"})",
        R"({"key \" with \n escapes":"v","ké":"v"})",
        R"(["a",1,true,null,{"x":[]}])",
        R"("just text")",
    };
    auto written = [](const json::Json& v) {
        json::DocumentWriter w;
        w.value(v);
        return w.str();
    };
    for (const auto& text : docs) {
        auto v = json::Json::parse(text);
        EXPECT_EQ(written(v), json::dump(v)) << text;
    }
    for (std::string_view special : {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "é", "\xff"}) {
        for (std::size_t at = 0; at < 20; ++at) {
            std::string s(20, 'a');
            s.replace(at, 1, special);
            json::Json v = json::Json::object();
            v[s] = s;
            EXPECT_EQ(written(v), json::dump(v)) << at << " " << json::dump(v);
        }
    }
}
