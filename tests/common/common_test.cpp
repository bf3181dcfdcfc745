#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

using namespace tamsor;

TEST(Base64, RoundTripsEveryPaddingLength) {
    for (std::size_t n = 0; n < 8; ++n) {
        Bytes data;
        for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<std::uint8_t>(0xF0 + i));
        auto decoded = base64::decode(base64::encode(data));
        ASSERT_TRUE(decoded) << n;
        EXPECT_EQ(*decoded, data);
    }
    EXPECT_EQ(base64::encode(Bytes{'f', 'o', 'o', 'b'}), "Zm9vYg==");
}

TEST(Base64, RejectsWhatAStrictDecoderMust) {
    struct Case {
        const char* text;
        bool ok;
    };
    for (auto [text, ok] : std::initializer_list<Case>{
             {"Zm9vYg==", true},
             {"Zm9vYg", false},     // padding missing
             {"Zm9vYh==", false},   // stray bits in the last symbol
             {"Zm9v Yg==", false},  // white space
             {"Zm9vYg=a", false},   // data after padding
             {"Zm9-Yg==", false},   // URL-safe alphabet
             {"=m9vYg==", false},
             {"", true},
         }) {
        EXPECT_EQ(base64::decode(text).has_value(), ok) << text;
    }
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(text::trim_unicode(" false\n"), "false");
    EXPECT_EQ(text::trim_unicode("\u00A0\u2003false\u3000"), "false");
    EXPECT_EQ(text::trim_unicode("\u200Bfalse"), "\u200Bfalse");  // zero-width space is not white space
    EXPECT_EQ(text::trim_unicode("   "), "");
    EXPECT_FALSE(text::is_valid_utf8("\xC3"));
    EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_TRUE(text::is_valid_utf8("é€𝄞"));
    EXPECT_EQ(text::quoted(R"(a"b\c)"), R"("a\"b\\c")");
}

TEST(Text, ClipsAfterTheQuoteLimitWithoutSplittingACharacter) {
    const std::string e = "\xC3\xA9";  // é, two bytes
    std::string thirty_two_e;
    for (int i = 0; i < 32; ++i) thirty_two_e += e;
    struct Case {
        std::string in;
        std::string out;
    };
    for (const auto& [in, out] : std::initializer_list<Case>{
             {"", ""},
             {std::string(32, 'a'), std::string(32, 'a')},
             {std::string(33, 'a'), std::string(32, 'a') + "…"},
             {thirty_two_e, thirty_two_e},
             {thirty_two_e + e, thirty_two_e + "…"},
         }) {
        EXPECT_EQ(text::clip(in), out) << in;
    }
}

TEST(Url, RedactsUserInfo) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (auto [in, out] : std::initializer_list<Case>{
             {"http://admin:secret@host:5984/containers/C12", "http://host:5984/containers/C12"},
             {"http://host:5984/db", "http://host:5984/db"},
             {"https://u:p%40ss@h/db?x=a@b", "https://h/db?x=a@b"},
             {"http://u:p@h", "http://h"},
             // Passwords written without percent-encoding never show, whatever they hold.
             {"http://u:p/ss@h:5984/db", "http://h:5984/db"},
             {"http://u:12?x#y@h/db", "http://h/db"},
             {"http://u:p@ss@h/db", "http://h/db"},
             {"u:p@h", "h"},
         }) {
        EXPECT_EQ(url::redact_userinfo(in), out);
    }
    EXPECT_EQ(url::trim_trailing_slashes("http://h:5984//"), "http://h:5984");
}

// A URL that could not be read has no authority anyone can trust: nothing from the scheme's "//"
// up to the last '@' may show, whichever of '/', '?', '#', '@' or '%' the password holds.
TEST(Url, RedactsWhateverCouldBeUserInfoOfAnUnreadableUrl) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (auto [in, out] : std::initializer_list<Case>{
             {"http://u:p@/w?rd#1:x%@127.0.0.1:5984", "http://127.0.0.1:5984"},
             {"http://u:p/w?rd#1:x%@127.0.0.1:5984", "http://127.0.0.1:5984"},
             {"https://u:p@h/x@db.local:5984/couch", "https://db.local:5984/couch"},
             {"http://u:%zz@@h", "http://h"},
             {"ftp://u:p#q@", "ftp://"},
             {"http:/u:p@h:5984", "h:5984"},
             {"u:p/q@h", "h"},
             {"http://h:5984/db", "http://h:5984/db"},
             {"not a url", "not a url"},
             {"", ""},
         }) {
        EXPECT_EQ(url::redact_possible_userinfo(in), out) << in;
    }
}

TEST(LogFilter, ParsesDirectivesOrFallsBack) {
    using log::Level;
    auto def = log::Filter::default_filter();
    EXPECT_TRUE(def.enabled("zelvo_tamsor", Level::Info));
    EXPECT_TRUE(def.enabled("tamsor::dispatcher::core_task", Level::Info));
    EXPECT_FALSE(def.enabled("tamsor::dispatcher::core_task", Level::Debug));
    EXPECT_FALSE(def.enabled("tamsorx", Level::Error));
    EXPECT_TRUE(def.enabled("mosquitto", Level::Warn));
    EXPECT_FALSE(def.enabled("mosquitto", Level::Info));
    EXPECT_FALSE(def.enabled("other", Level::Error));

    auto f = log::Filter::parse("tamsor=info,tamsor::driver=trace");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->enabled("tamsor::driver", Level::Trace));
    EXPECT_FALSE(f->enabled("tamsor::dispatcher", Level::Debug));
    EXPECT_FALSE(f->enabled("zelvo_tamsor", Level::Error));

    auto global = log::Filter::parse("debug");
    ASSERT_TRUE(global);
    EXPECT_TRUE(global->enabled("anything", Level::Debug));

    for (const char* bad : {"tamsor=loud", "tamsor=info,=debug", "tamsor[span]=info", "", ","})
        EXPECT_FALSE(log::Filter::parse(bad)) << bad;
}

// The text a filter reports (the previous filter of set_log_filter) parses back into the same
// filter, whatever form the directives were written in.
TEST(LogFilter, TextReadsBackAndReplacingReturnsThePrevious) {
    const std::pair<const char*, const char*> cases[] = {
        {"zelvo_tamsor=info,tamsor=info,mosquitto=warn",
         "zelvo_tamsor=info,tamsor=info,mosquitto=warn"},
        {" tamsor = DEBUG , tamsor::driver ", "tamsor=debug,tamsor::driver=trace"},
        {"warn,tamsor::transport::broker=off", "warn,tamsor::transport::broker=off"},
    };
    for (auto [written, text] : cases) {
        auto f = log::Filter::parse(written);
        ASSERT_TRUE(f) << written;
        EXPECT_EQ(f->text(), text);
        auto again = log::Filter::parse(f->text());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->text(), text);
    }
    EXPECT_EQ(log::Filter::default_filter().text(), "zelvo_tamsor=info,tamsor=info,mosquitto=warn");

    auto before = log::current_filter().text();
    auto previous = log::set_filter(*log::Filter::parse("tamsor::driver=trace"));
    EXPECT_EQ(previous.text(), before);
    EXPECT_TRUE(log::enabled("tamsor::driver", log::Level::Trace));
    EXPECT_FALSE(log::enabled("tamsor::dispatcher", log::Level::Error));
    EXPECT_EQ(log::set_filter(std::move(previous)).text(), "tamsor::driver=trace");
    EXPECT_EQ(log::current_filter().text(), before);
}

TEST(Log, RendersFieldsAndCapturesEvents) {
    EXPECT_EQ(log::render("tamsor::x", "hello", {log::kv("a", 1), log::kv("b", "two words"),
                                                 log::kv("c", "")}),
              R"(tamsor::x: hello a=1 b="two words" c="")");
    log::Capture capture;
    TLOG_DEBUG("tamsor::test", "captured", log::kv("slot_id", 7));
    auto records = capture.find("captured");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].field("slot_id"), "7");
    EXPECT_EQ(records[0].level, log::Level::Debug);
}

namespace {
// What the logger writes to standard output while `body` runs.
template <class Body>
std::string stdout_of(Body body) {
    std::fflush(stdout);
    char path[] = "/tmp/tamsor-log-XXXXXX";
    int file = ::mkstemp(path);
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(file, STDOUT_FILENO);
    body();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(file);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(path);
    return text;
}
}  // namespace

TEST(Log, LineFormsForTheJournalAndForStreams) {
    using log::Level;
    struct Case {
        Level level;
        const char* journal;  // the whole line
        const char* stream;   // after the time stamp
    };
    const Case cases[] = {
        {Level::Error, "<3>ERROR tamsor::t: m a=1", "ERROR tamsor::t: m a=1"},
        {Level::Warn, "<4>WARN tamsor::t: m a=1", " WARN tamsor::t: m a=1"},
        {Level::Info, "<6>INFO tamsor::t: m a=1", " INFO tamsor::t: m a=1"},
        {Level::Debug, "<7>DEBUG tamsor::t: m a=1", "DEBUG tamsor::t: m a=1"},
        {Level::Trace, "<7>TRACE tamsor::t: m a=1", "TRACE tamsor::t: m a=1"},
    };
    auto write_all = [&] {
        for (auto& c : cases) TLOG(c.level, "tamsor::t", "m", log::kv("a", 1));
    };
    // Colour asked for, and still none in the journal: journald colours by priority itself.
    auto journal = stdout_of([&] {
        log::init(*log::Filter::parse("trace"), true, log::Destination::Journal);
        write_all();
    });
    auto stream = stdout_of([&] {
        log::init(*log::Filter::parse("trace"), false, log::Destination::Stream);
        write_all();
    });
    log::init(log::Filter::default_filter(), false);

    std::istringstream journal_lines(journal), stream_lines(stream);
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
    for (auto& c : cases) {
        std::string line;
        ASSERT_TRUE(std::getline(journal_lines, line));
        EXPECT_EQ(line, c.journal);
        ASSERT_TRUE(std::getline(stream_lines, line));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, stamp, std::regex_constants::match_continuous))
            << line;
        EXPECT_EQ(m.suffix().str(), c.stream);
    }
    std::string rest;
    EXPECT_FALSE(std::getline(journal_lines, rest)) << rest;
}
