/*
 * Checks the platform_core section with its mail client and admin user, and the port number in
 * particular, which three readers treat in slightly different ways. Some helpers build a whole
 * configuration to get full paths in the messages; others call a single reader on a small text.
 * YAML and JSON disagree on several points, such as arrays in place of structures and numbers in
 * text fields, so each has its own expectations. The last test writes awkward values and reads
 * them back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/section_test_support.h"
#include "doc/yaml.h"

using namespace installer_commons;
using namespace qv_config_test;
using config::SmtpClientValues;
using ::testing::HasSubstr;

namespace {

// The body starts right after the colon and so brings its own space or line break.
std::string core(const std::string& body) { return with_yaml("platform_core:" + body); }
std::string smtp_port(const std::string& port) { return core("\n  smtpClient:\n    port: " + port + "\n"); }
// Puts the port on a line of its own, so that the given text is the whole value.
std::string node_port(const std::string& port) {
    return with_yaml("infrastructure:\n  type: k8s_installation\n  kuberenetes_cluster:\n    worker_nodes:\n"
                     "      - hostname: h\n        ssh_port: " + port + "\n");
}

// A syntax error and a reading error leave by the same Result, so a caller sees one message
// whichever step failed.
util::Result<SmtpClientValues> smtp_json(const std::string& text) {
    auto j = doc::json::parse(text);
    if (!j) return std::unexpected(j.error());
    return config::read_smtp_client_values_json(*j);
}

// The marker for a successful read makes a missing error show up as a failed comparison.
std::string smtp_json_error(const std::string& text) {
    auto s = smtp_json(text);
    return s ? std::string("<read fine>") : s.error().message();
}

util::Result<std::uint16_t> yaml_port(const std::string& text) {
    auto root = doc::yaml::parse("port: " + text + "\n");
    if (!root) return std::unexpected(root.error());
    // Takes the value of the first entry, so the text must leave the document a mapping. The root
    // stays in scope until the read is done.
    return config::read_yaml_port(doc::Cursor::yaml(*(*root)->entries[0].second, "port"));
}

}  // namespace

// The same port text through the three port readers: the YAML port of the platform values,
// the JSON port, and the SSH port of a cluster node (collected rules).
TEST(Ports, ThreeReadersTheirOwnMessages) {
    // An empty message means that the reader accepts the text. The three differ on -1: the YAML
    // port calls it an invalid type, the other two an invalid value. 65535 and 0 are the ends of
    // the range and are accepted. 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit
    // number, and is still reported as an integer. The texts are valid in both YAML and JSON, so
    // one spelling can serve all three.
    struct Case {
        const char* text;
        const char* yaml;  // read_yaml_port
        const char* json;  // the JSON port
        const char* node;  // a node's ssh_port
    } cases[] = {
        {"65535", "", "", ""},
        {"0", "", "", ""},
        {"65536", "invalid value: integer `65536`, expected u16", "invalid value: integer `65536`, expected u16",
         "invalid value: integer `65536`, expected u16"},
        {"-1", "invalid type: integer `-1`, expected u16", "invalid value: integer `-1`, expected u16",
         "invalid value: integer `-1`, expected u16"},
        {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u16",
         "invalid value: integer `18446744073709551615`, expected u16", "invalid value: integer `18446744073709551615`, expected u16"},
        {"587.0", "invalid type: floating point `587.0`, expected u16", "invalid type: floating point `587.0`, expected u16",
         "invalid type: floating point `587.0`, expected u16"},
        {"true", "invalid type: boolean `true`, expected u16", "invalid type: boolean `true`, expected u16",
         "invalid type: boolean `true`, expected u16"},
        {"\"587\"", "invalid type: string \"587\", expected u16", "invalid type: string \"587\", expected u16",
         "invalid type: string \"587\", expected u16"},
        {"[587]", "invalid type: sequence, expected u16", "invalid type: sequence, expected u16", "invalid type: sequence, expected u16"},
    };
    for (const auto& c : cases) {
        auto y = yaml_port(c.text);
        // The expected column lacks path and position, as these are the same for each text; they
        // are added here.
        if (*c.yaml) EXPECT_EQ(y ? std::string() : y.error().message(), "port: " + std::string(c.yaml) + " at line 1 column 7") << c.text;
        else EXPECT_TRUE(y.has_value()) << c.text;
        auto j = smtp_json(std::string(R"({"port":)") + c.text + "}");
        // The JSON reader gives neither path nor position, so its message must equal the column
        // exactly, and a success compares as an empty text.
        EXPECT_EQ(j ? std::string() : j.error().message(), c.json) << c.text;
        // yaml_error reports a success as "<read fine>", which stands in for the empty column. A
        // substring is enough, as the path and position around it belong to the node.
        EXPECT_THAT(yaml_error(node_port(c.text)), HasSubstr(*c.node ? c.node : "<read fine>")) << c.text;
    }
}

// Covers notations that exist in YAML only and so cannot be part of the common table.
TEST(Ports, YamlIntegerForms) {
    struct Case {
        const char* text;
        // The first four spell the same number: 0o1113 is 512 + 64 + 8 + 3 and 0b1001001011 is 512
        // + 64 + 8 + 2 + 1, both 587. A block scalar is text by itself, but the !!int tag makes
        // the last one a number.
        std::uint16_t port;
    } ok[] = {{"0x24b", 587}, {"+587", 587}, {"0o1113", 587}, {"0b1001001011", 587}, {"0", 0}, {"!!int 25", 25},
              {"!!int |-\n  465", 465}};
    for (const auto& c : ok) {
        auto p = yaml_port(c.text);
        // The value is dereferenced next, so a refused text has to stop the test here.
        ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error().message();
        EXPECT_EQ(*p, c.port) << c.text;
    }
    // Quotes, a block style or the !!str tag make a text even out of digits, and so does a leading
    // zero. An empty value is null and is not replaced by the default port. -0 is refused although
    // its value is in range, because a minus sign is not accepted by this reader.
    const ErrorCase errors[] = {
        {"quoted", "'587'", "port: invalid type: string \"587\", expected u16"},
        {"leading zero", "0587", "invalid type: string \"0587\", expected u16"},
        {"empty", "", "invalid type: unit value, expected u16"},
        {"null", "~", "invalid type: unit value, expected u16"},
        {"text tag", "!!str 587", "invalid type: string \"587\", expected u16"},
        {"folded block", ">-\n  587", "invalid type: string \"587\", expected u16"},
        {"untagged literal", "|-\n  587", "invalid type: string \"587\", expected u16"},
        {"a map", "{a: 1}", "invalid type: map, expected u16"},
        {"sign and zero", "-0", "invalid type: integer `0`, expected u16"},
    };
    for (const auto& c : errors) {
        auto p = yaml_port(c.text);
        ASSERT_FALSE(p.has_value()) << c.name;
        EXPECT_THAT(p.error().message(), HasSubstr(c.message)) << c.name;
    }
    // Inside a whole configuration the same error carries the full path of the field.
    EXPECT_THAT(yaml_error(smtp_port("65536")), HasSubstr("platform_core.smtpClient.port: invalid value: integer `65536`, expected u16"));
}

// Tells apart a section that is absent, one that is present but empty, and one whose members are
// absent.
TEST(PlatformCore, SectionForms) {
    for (const char* body : {"\n", " ~\n"}) {
        auto c = config::read_config_yaml(core(body));
        ASSERT_TRUE(c.has_value()) << body;
        EXPECT_FALSE(c->platform_core.has_value());
    }
    // An empty mapping is a value: the section exists, with its members at their defaults.
    auto empty = config::read_config_yaml(core(" {}\n"));
    ASSERT_TRUE(empty.has_value());
    ASSERT_TRUE(empty->platform_core.has_value());
    EXPECT_EQ(*empty->platform_core, config::PlatformCoreApplicationValues{});

    // smtp_client is accepted as a second name for smtpClient. Fields left out take their
    // defaults, which for the port is 587.
    auto alias = config::read_config_yaml(core("\n  smtp_client:\n    host: mail.example\n"));
    ASSERT_TRUE(alias.has_value()) << alias.error().message();
    SmtpClientValues expected;
    expected.host = "mail.example";
    EXPECT_EQ(alias->platform_core->smtp_client, expected);
    EXPECT_EQ(alias->platform_core->smtp_client->port, 587);
    // The alias is not kept: writing uses smtpClient, spells out the defaults and gives null for
    // the absent admin user.
    EXPECT_THAT(config::write_config_yaml(*alias).value(),
                HasSubstr("platform_core:\n  smtpClient:\n    existingSecret: ''\n    host: mail.example\n    port: 587\n"
                          "    from: ''\n    username: ''\n    password: ''\n    useSsl: false\n  admin_user: null\n"));

    // A member without a value or with ~ counts as not given, so the result equals an empty
    // section.
    auto no_member = config::read_config_yaml(core("\n  smtpClient:\n  admin_user: ~\n"));
    ASSERT_TRUE(no_member.has_value()) << no_member.error().message();
    EXPECT_EQ(*no_member->platform_core, config::PlatformCoreApplicationValues{});
    // Braces make the difference: the mail client is now present with default values.
    auto all_default = config::read_config_yaml(core("\n  smtpClient: {}\n"));
    ASSERT_TRUE(all_default.has_value());
    EXPECT_EQ(all_default->platform_core->smtp_client, SmtpClientValues{});

    // Plain scalars in these text fields keep their spelling: 12345 becomes "12345", 1.0 stays
    // "1.0", and ~ is the text "~" and not null. The node fields of the infrastructure section
    // refuse such values. True is accepted as a boolean.
    auto texts = config::read_config_yaml(core("\n  admin_user: {username: 12345, first_name: ~, last_name: 'true', email: 1.0}\n"
                                               "  smtpClient: {useSsl: True, host: 10.0.0.1, port: 0}\n"));
    ASSERT_TRUE(texts.has_value()) << texts.error().message();
    // The outer parentheses keep the commas inside the braces from being taken as separate macro
    // arguments.
    EXPECT_EQ(texts->platform_core->admin_user, (config::AdminUserValues{"12345", "~", "true", "1.0"}));
    EXPECT_TRUE(texts->platform_core->smtp_client->use_ssl);
    EXPECT_EQ(texts->platform_core->smtp_client->port, 0);
}

TEST(PlatformCore, ReadingErrors) {
    // Both names of the mail client fill one field, so using the two together is a duplicate,
    // reported as smtpClient in either order. The admin user has no defaults: all four fields are
    // required, and the first one missing in declaration order is named. YAML accepts no sequence
    // for these structures. For useSsl, yes is a plain text and 1 an integer, so neither is a
    // boolean.
    const ErrorCase yaml_cases[] = {
        {"both names", core("\n  smtpClient: {}\n  smtp_client: {}\n"), "platform_core: duplicate field `smtpClient`"},
        {"both names other order", core("\n  smtp_client: {}\n  smtpClient: {}\n"), "duplicate field `smtpClient`"},
        {"admin twice", core("\n  admin_user: ~\n  admin_user: ~\n"), "duplicate field `admin_user`"},
        {"a sequence", core(" []\n"), "platform_core: invalid type: sequence, expected struct PlatformCoreApplicationValues"},
        {"smtp a sequence", core("\n  smtpClient: [a]\n"), "invalid type: sequence, expected struct SmtpClientValues"},
        {"admin username only", core("\n  admin_user: {username: a}\n"), "platform_core.admin_user: missing field `first_name`"},
        {"admin empty", core("\n  admin_user: {}\n"), "missing field `username`"},
        {"admin without username", core("\n  admin_user: {email: e}\n"), "missing field `username`"},
        {"admin a sequence", core("\n  admin_user: [a, b, c, d]\n"), "invalid type: sequence, expected struct AdminUserValues"},
        {"ssl a word", core("\n  smtpClient: {useSsl: yes}\n"), "invalid type: string \"yes\", expected a boolean"},
        {"ssl quoted", core("\n  smtpClient: {useSsl: 'true'}\n"), "invalid type: string \"true\", expected a boolean"},
        {"ssl a number", core("\n  smtpClient: {useSsl: 1}\n"), "invalid type: integer `1`, expected a boolean"},
        {"host a map", core("\n  smtpClient: {host: {}}\n"), "invalid type: map, expected a string"},
        {"key twice", core("\n  smtpClient: {host: a, host: b}\n"), "duplicate field `host`"},
    };
    for (const auto& c : yaml_cases) EXPECT_THAT(yaml_error(c.text), HasSubstr(c.message)) << c.name;

    // JSON does accept arrays for structures, so their length matters. The admin user needs
    // exactly four elements: three are too few and five too many, with different wording. A
    // numeric username is refused here, whereas YAML takes it as text.
    const ErrorCase json_cases[] = {
        {"both names", with_json("platform_core", R"({"smtp_client":{},"smtpClient":{}})"), "duplicate field `smtpClient`"},
        {"array of three", with_json("platform_core", "[null,null,null]"), "invalid length 3, expected fewer elements in array"},
        {"admin array of three", with_json("platform_core", R"({"admin_user":["a","b","c"]})"),
         "invalid length 3, expected struct AdminUserValues with 4 elements"},
        {"admin array of five", with_json("platform_core", R"({"admin_user":["a","b","c","d","e"]})"),
         "invalid length 5, expected fewer elements in array"},
        {"username a number", with_json("platform_core", R"({"admin_user":{"username":12345}})"),
         "invalid type: integer `12345`, expected a string"},
        {"port a text", with_json("platform_core", R"({"smtpClient":{"port":"587"}})"), "invalid type: string \"587\", expected u16"},
        {"a text", with_json("platform_core", R"("x")"), "invalid type: string \"x\", expected struct PlatformCoreApplicationValues"},
    };
    for (const auto& c : json_cases) EXPECT_EQ(json_error(c.text), c.message) << c.name;
}

// The reader is called without the section around it, as null shows: here it is an error, while in
// the section it means no mail client.
TEST(PlatformCore, SmtpJsonReaderOnItsOwn) {
    EXPECT_EQ(smtp_json_error("null"), "invalid type: unit value, expected struct SmtpClientValues");
    EXPECT_EQ(smtp_json_error(R"({"host":null})"), "invalid type: unit value, expected a string");
    EXPECT_EQ(smtp_json_error(R"({"useSsl":"true"})"), "invalid type: string \"true\", expected a boolean");
    // One element more than the seven fields. The third is a text where the port belongs, yet the
    // length is what gets reported, so the count goes before the content.
    EXPECT_EQ(smtp_json_error(R"(["","","",1,2,3,4,5])"), "invalid length 8, expected fewer elements in array");
    EXPECT_EQ(smtp_json_error(R"({"port":1.5})"), "invalid type: floating point `1.5`, expected u16");
    // An exponent makes the number a floating point one, even though 1e2 is the whole number 100.
    EXPECT_EQ(smtp_json_error(R"({"port":1e2})"), "invalid type: floating point `100.0`, expected u16");
    // Above 2^64 - 1 the number no longer fits an integer and is read as floating point, so the
    // error speaks of its type and not of its range.
    EXPECT_EQ(smtp_json_error(R"({"port":99999999999999999999})"), "invalid type: floating point `100000000000000000000.0`, expected u16");
    // Keys must match exactly: use_ssl and Host are unknown names, which are skipped and leave the
    // defaults.
    EXPECT_EQ(smtp_json(R"({"use_ssl":true,"Host":"x"})").value(), SmtpClientValues{});
    EXPECT_EQ(smtp_json("{}").value(), SmtpClientValues{});
    // Array elements fill the fields in declaration order, the port being the third.
    auto array = smtp_json(R"(["secret","mail.example",465,"noreply@example.com","user","pw",true])");
    ASSERT_TRUE(array.has_value()) << array.error().message();
    EXPECT_EQ(*array, (SmtpClientValues{"secret", "mail.example", 465, "noreply@example.com", "user", "pw", true}));
    // A shorter array is fine because each field has a default; the port was not reached and stays
    // 587.
    auto shorter = smtp_json(R"(["","h"])");
    ASSERT_TRUE(shorter.has_value());
    EXPECT_EQ(shorter->port, 587);
}

TEST(PlatformCore, WrittenFormReadsBack) {
    config::Config c = config::default_config();
    config::PlatformCoreApplicationValues values;
    // The values are picked to be misread if written carelessly: texts that look like a number, a
    // boolean or null, an empty text, a line break, and the highest port.
    values.smtp_client = SmtpClientValues{"007", "0x10", 65535, "a@b", "true", "p\nq", true};
    values.admin_user = config::AdminUserValues{"admin", "~", "", "a@b.c"};
    c.platform_core = values;
    auto yaml = config::write_config_yaml(c).value();
    // Such texts are quoted. The password ends without a line break, so its block is written with
    // |-, since a bare | would add one on reading. Unlike passwords taken from the environment,
    // this one is part of the written text.
    EXPECT_THAT(yaml, HasSubstr("platform_core:\n  smtpClient:\n    existingSecret: '007'\n    host: '0x10'\n    port: 65535\n"
                                "    from: a@b\n    username: 'true'\n    password: |-\n      p\n      q\n    useSsl: true\n"
                                "  admin_user:\n    username: admin\n    first_name: '~'\n    last_name: ''\n    email: a@b.c\n"));
    // The whole configuration is compared, so the sections left at their defaults must survive the
    // trip as well.
    EXPECT_EQ(config::read_config_yaml(yaml).value(), c);
    auto json = config::write_config_json(c).value();
    EXPECT_THAT(json, HasSubstr(R"("platform_core":{"smtpClient":{"existingSecret":"007","host":"0x10","port":65535,"from":"a@b",)"
                                R"("username":"true","password":"p\nq","useSsl":true},"admin_user":{"username":"admin",)"
                                R"("first_name":"~","last_name":"","email":"a@b.c"}}})"));
    // JSON must lead back to the same value, with the line break in the password restored from its
    // escape.
    EXPECT_EQ(read_json_text(json).value(), c);
}
