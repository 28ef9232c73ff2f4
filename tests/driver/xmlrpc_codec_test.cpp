/*
 * Tests the XML-RPC codec in both directions, and the quoting it uses in messages. encode_call is
 * compared with a whole request; decode_answer takes bodies that response() and fault_response()
 * wrap around a fragment, and yields a value, a fault or a MalformedAnswerException. decoded_value
 * and refusal_of serve the accepted and the refused bodies, and to_json turns values into
 * something comparable. Raw control characters, carriage returns and non-characters, which an XML
 * parser would reject or change, must come back exactly, and the limits on depth and number range
 * are tested at their edges.
 */
#include "orvane/xmlrpc_codec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "orvane/kestrun.h"

namespace orvane::kestrun::xmlrpc {
namespace {

using nlohmann::json;
using namespace std::string_literals;

const std::string ROCKET = "\xF0\x9F\x9A\x80";  // U+1F680
const std::string GRIN = "\xF0\x9F\x98\x80";    // U+1F600

// Takes the value as finished XML and escapes nothing. The declaration at the front is exactly 21
// characters long; tests that need another prolog drop it with substr(21), so its length must not
// change.
std::string response(const std::string& value_xml) {
    return "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n<value>" + value_xml +
           "</value>\n</param>\n</params>\n</methodResponse>\n";
}

// Takes just the members, so a test can leave out or mistype faultCode and faultString.
std::string fault_response(const std::string& members) {
    return "<?xml version='1.0'?>\n<methodResponse>\n<fault>\n<value><struct>" + members +
           "</struct></value>\n</fault>\n</methodResponse>\n";
}

std::string member_xml(const std::string& name, const std::string& value_xml) {
    return "<member><name>" + name + "</name><value>" + value_xml + "</value></member>";
}

Value decoded_value(const std::string& body) {
    const auto answer = decode_answer(body);
    // An unexpected fault is recorded and the test goes on with a default value, so a loop over
    // cases still reports the remaining ones.
    EXPECT_FALSE(answer.fault);
    return answer.value.value_or(Value{});
}

// The message of the MalformedAnswerException that decoding `body` throws.
std::string refusal_of(const std::string& body) {
    // Only MalformedAnswerException is caught: an error of another type leaves the function and
    // fails the test. The text "accepted" holds none of the expected reasons, so a body that
    // decodes by mistake fails the search.
    try {
        decode_answer(body);
    } catch (const MalformedAnswerException& e) {
        return e.what();
    }
    return "accepted";
}

TEST(PythonRepr, QuotesAndEscapesAsPython) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "'abc'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"both\"", "'it\\'s \"both\"'"},
        {"back\\slash", "'back\\\\slash'"},
        {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
        {std::string("nul\0bel\x07", 8), "'nul\\x00bel\\x07'"},
        {"del\x7f", "'del\\x7f'"},
        {"caf\xc3\xa9 \xe2\x82\xac " + GRIN, "'caf\xc3\xa9 \xe2\x82\xac " + GRIN + "'"},
        {"nbsp\xc2\xa0", "'nbsp\\xa0'"},              // U+00A0, a space separator
        {"c1\xc2\x85", "'c1\\x85'"},                  // U+0085, a control
        {"zw\xe2\x80\x8b", "'zw\\u200b'"},            // U+200B, a format character
        {"ls\xe2\x80\xa8", "'ls\\u2028'"},            // U+2028, line separator
        {"pua\xf3\xb0\x80\x80", "'pua\\U000f0000'"},  // U+F0000, private use
        // Each category Python does not print, and printable neighbours.
        {"\xef\xbb\xbf\xe3\x80\x80\xe1\x9a\x80", "'\\ufeff\\u3000\\u1680'"},  // Cf, Zs, Zs
        {"\xe2\x80\xa9\xee\x80\x80", "'\\u2029\\ue000'"},                  // Zp, Co
        {"\xcd\xb8\xef\xbf\xbe\xf4\x8f\xbf\xbd", "'\\u0378\\ufffe\\U0010fffd'"},  // Cn, Cn, Co
        {"\xc2\xa1\xe3\x80\x81\xe2\x80\x90", "'\xc2\xa1\xe3\x80\x81\xe2\x80\x90'"},  // Po, Po, Pd
        {"bad\xff\xc3", "'bad\\xff\\xc3'"},           // not UTF-8
        {"overlong\xc0\xaf", "'overlong\\xc0\\xaf'"},
        {"surrogate\xed\xa0\x80", "'surrogate\\xed\\xa0\\x80'"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(python_repr(text), expected) << text;
    }
}

// The quoting follows python_repr: an apostrophe alone brings double quotes, and with a double
// quote beside it the apostrophe is escaped. what() of the exception has to give the same text as
// fault_text.
TEST(FaultText, CodeAndQuotedString) {
    EXPECT_EQ(fault_text(4, "abc"), "<Fault 4: 'abc'>");
    EXPECT_EQ(fault_text(-32601, "can't find \"x\""), "<Fault -32601: 'can\\'t find \"x\"'>");
    EXPECT_EQ(fault_text(1, "<class 'Exception'>:no suite"),
              "<Fault 1: \"<class 'Exception'>:no suite\">");
    EXPECT_EQ(FaultException(4, "abc").what(), std::string("<Fault 4: 'abc'>"));
}

TEST(EncodeCall, OneEscapedStringArgument) {
    // Markup characters are escaped and quotes stay as they are. A carriage return goes out as
    // &#13; because a parser reads a raw one as a line feed; the input's \r\n therefore becomes
    // &#13; and a plain line feed.
    EXPECT_EQ(encode_call("execute", "Connect \"SUT <1> & 'two'\"\r\n\t" + ROCKET),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
              "<methodCall><methodName>execute</methodName>\r\n<params>\r\n"
              "<param><value><string>Connect \"SUT &lt;1&gt; &amp; 'two'\"&#13;\n\t" +
                  ROCKET + "</string></value></param>\r\n</params>\r\n</methodCall>\r\n");
}

TEST(EncodeCall, RefusesWhatXmlCannotCarry) {
    // The cases are a byte that is not UTF-8, two bytes of a three-byte character, control
    // characters and the two non-characters. Decoding takes the last two groups raw, but a request
    // must not be sent with them. The length 4 keeps the NUL in its string.
    for (const std::string bad : {std::string("bad\xff"), std::string("cut\xe2\x82"),
                                  std::string("nul\0", 4), std::string("bell\x07"),
                                  std::string("U+FFFF \xef\xbf\xbf"),
                                  std::string("U+FFFE \xef\xbf\xbe")}) {
        EXPECT_THROW(encode_call("startsession", bad), KestrunException) << python_repr(bad);
    }
    // U+FFFD, the neighbour of the two non-characters, is fine.
    EXPECT_NO_THROW(encode_call("startsession", "\xef\xbf\xbd"));
}

// Content without a type element is a string, the empty one included; white space around a number
// or a type element is dropped. Of two members with one name the last wins, so the struct with "a"
// twice ends with 2. Base64 loses its line breaks, and the date's fraction .00025 is read as 250
// microseconds and written as .000250.
TEST(DecodeAnswer, ReadsEveryValueTypeKeepingIt) {
    struct Case {
        std::string xml;
        // The name that type_name gives. It parts an i8 from an int, although both become JSON
        // integers.
        std::string type;
        json expected;
    };
    const std::vector<Case> cases = {
        {"<i4>-2147483648</i4>", "int", -2147483648LL},
        {"<int>2147483647</int>", "int", 2147483647},
        {"<int>+7</int>", "int", 7},
        {"<int> 12 </int>", "int", 12},
        {"<i8>-9223372036854775808</i8>", "i8", std::numeric_limits<std::int64_t>::min()},
        {"<i8>9223372036854775807</i8>", "i8", std::numeric_limits<std::int64_t>::max()},
        {"<ex:i8>5000000000</ex:i8>", "i8", 5000000000LL},
        {"<double>1.5</double>", "double", 1.5},
        {"<double>2.0</double>", "double", 2.0},
        {"<double>-.25</double>", "double", -0.25},
        {"<double>1e+20</double>", "double", 1e20},
        {"<boolean>1</boolean>", "boolean", true},
        {"<boolean>0</boolean>", "boolean", false},
        {"<string> spaced &amp; &lt;escaped&gt; </string>", "string", " spaced & <escaped> "},
        {"<string/>", "string", ""},
        {"<string><![CDATA[<raw> & ]]></string>", "string", "<raw> & "},
        {"untyped text", "string", "untyped text"},
        {"", "string", ""},
        {"<string>12</string>", "string", "12"},
        {"<string>" + GRIN + " &#x1F680;</string>", "string", GRIN + " " + ROCKET},
        {"<base64>YWJj\nZA==\n</base64>", "base64", "YWJjZA=="},
        {"<base64></base64>", "base64", ""},
        {"<dateTime.iso8601>20240102T03:04:05</dateTime.iso8601>", "dateTime.iso8601",
         "2024-01-02T03:04:05"},
        {"<dateTime.iso8601>2024-01-02T03:04:05.00025Z</dateTime.iso8601>", "dateTime.iso8601",
         "2024-01-02T03:04:05.000250"},
        {"<nil/>", "nil", nullptr},
        {"<ex:nil/>", "nil", nullptr},
        {"<array><data/></array>", "array", json::array()},
        {"<array><data>\n<value><int>1</int></value>\n<value>s</value>\n"
         "<value><array><data><value><nil/></value></data></array></value>\n</data></array>",
         "array", json::array({1, "s", json::array({nullptr})})},
        {"<struct/>", "struct", json::object()},
        {"<struct>\n" + member_xml("a", "<int>1</int>") + "\n" + member_xml(ROCKET, "x") +
             member_xml("a", "<int>2</int>") + "</struct>",
         "struct", json{{"a", 2}, {ROCKET, "x"}}},
        {"\n  <int>3</int>\n", "int", 3},
    };
    for (const auto& c : cases) {
        const auto value = decoded_value(response(c.xml));
        EXPECT_EQ(type_name(value), c.type) << c.xml;
        const auto converted = to_json(value);
        EXPECT_EQ(converted, c.expected) << c.xml;
        // 2.0 must not turn into the integer 2, nor "12" into 12.
        EXPECT_EQ(converted.type(), c.expected.type()) << c.xml << " " << converted.dump();
    }
}

TEST(DecodeAnswer, TakesTheDeclaredEncodingAndAnswersWithoutDeclaration) {
    // The single Latin-1 byte e9 has to come out as the two UTF-8 bytes c3 a9.
    EXPECT_EQ(to_json(decoded_value("<?xml version='1.0' encoding='ISO-8859-1'?><methodResponse>"
                                    "<params><param><value>caf\xe9</value></param></params>"
                                    "</methodResponse>")),
              "caf\xc3\xa9");
    EXPECT_EQ(to_json(decoded_value("<methodResponse><params><param><value><int>1</int></value>"
                                    "</param></params></methodResponse>")),
              1);
}

TEST(DecodeAnswer, TakesUtf16Answers) {
    // Puts a zero byte after each character, which is little-endian UTF-16 for ASCII text. These
    // zero bytes are halves of characters, so the handling of raw control characters must leave
    // them alone. The second body has no byte order mark, so its encoding has to be told from the
    // bytes.
    const auto utf16le = [](const std::string& ascii) {
        std::string out;
        for (const char c : ascii) {
            out += c;
            out += '\0';
        }
        return out;
    };
    const auto body = response("<string>utf-16</string>");
    for (const auto& encoded : {"\xFF\xFE" + utf16le(body), utf16le(body)}) {
        EXPECT_EQ(to_json(decoded_value(encoded)), "utf-16");
    }
}

const std::string U_FFFE = "\xEF\xBF\xBE";
const std::string U_FFFF = "\xEF\xBF\xBF";

TEST(DecodeAnswer, TakesRawControlCharactersBackExactly) {
    std::string controls;
    // Covers all 32 codes from 0 to 31, so NUL, tab, line feed and carriage return are among them.
    for (char c = 0; c < 0x20; ++c) {
        controls += c;
    }
    const std::string escape = "\xF4\x8F\xBF\xBD";  // U+10FFFD, the escape's own character
    // The reader carries a control character through the parser as U+10FFFD and one more byte, and
    // undoes that afterwards. Text that holds U+10FFFD of its own is the hard case, whether raw or
    // as a decimal or hex reference with or without leading zeros. Inside CDATA a reference is
    // plain text, so there &#x10FFFD; has to stay as written.
    const struct {
        std::string body;
        Value expected;
    } cases[] = {
        {response("<string>" + controls + "</string>"), controls},
        {response("\x1b[31mred\x1b[0m"), "\x1b[31mred\x1b[0m"},
        {response("<string><![CDATA[<\x07>]]>\x07</string>"), "<\x07>\x07"},
        {response("<struct>" + member_xml("\x08name", "\x0b") + "</struct>"),
         Struct{{"\x08name", "\x0b"}}},
        {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>" + response("\x1b").substr(21),
         "\x1b"},
        // The escape's character, raw or as a reference, stays itself beside
        // control characters and without them.
        {response(escape + "[" + escape + escape + "\x1b" + escape), escape + "[" + escape + escape +
                                                                     "\x1b" + escape},
        {response("&#x10FFFD;[&#1114109;&#1114109;\x1b&#x10FFFD;"),
         escape + "[" + escape + escape + "\x1b" + escape},
        {response("<![CDATA[" + escape + "[]]>\x1b"), escape + "[\x1b"},
        {response(escape + "[&#x10FFFD;@"), escape + "[" + escape + "@"},
        {response("&#x10FFFD;@"), escape + "@"},
        {response("&#x10fffd;&#x0010FFFD;&#0001114109;M"), escape + escape + escape + "M"},
        {response("<![CDATA[&#x10FFFD;]]>"), "&#x10FFFD;"},
        // XML would read each raw carriage return in text as a line feed.
        {response("line 1\r\nline 2"), "line 1\r\nline 2"},
        {response("<string>\r</string>"), "\r"},
        {response("<string>\r\r\n\n\r" + escape + "\r</string>"), "\r\r\n\n\r" + escape + "\r"},
        {response("<![CDATA[a\r\nb]]>\r"), "a\r\nb\r"},
        {response("<int>\r\n7\r\n</int>"), 7},
        // CRLF in markup: around the root, between elements and inside tags.
        {"<?xml version='1.0'?>\r\n<methodResponse\r\n a='1\r\n2'>\r\n<params\r\n>\r\n"
         "<param>\r\n<value>\r\n<struct>\r\n" + member_xml("k\r", "<string>v\r\n</string>") +
             "\r\n</struct>\r\n</value>\r\n</param>\r\n</params>\r\n</methodResponse>\r\n",
         Struct{{"k\r", "v\r\n"}}},
        // U+FFFE and U+FFFF, which XML 1.0 forbids, as Python writes them.
        {response(U_FFFE + "\x1b" + U_FFFF + escape + "e"), U_FFFE + "\x1b" + U_FFFF + escape + "e"},
        {response("<string><![CDATA[" + U_FFFF + "]]></string>"), U_FFFF},
        // Where nothing reads them: attribute values, comments, processing
        // instructions.
        {"<?xml version='1.0'?><methodResponse a='\x01" + U_FFFE + "'><!-- \x1b" + U_FFFF +
             " --><params><?pi \x07?><param><value>x</value></param></params></methodResponse>",
         "x"},
    };
    for (const auto& c : cases) {
        // Both sides go through to_json, so one comparison serves strings, numbers and structs;
        // python_repr makes a failing body readable.
        EXPECT_EQ(to_json(decoded_value(c.body)), to_json(c.expected)) << python_repr(c.body);
    }
    // A fault string has to come back as exactly as a value does.
    const auto answer = decode_answer(
        fault_response(member_xml("faultCode", "<int>1</int>") +
                       member_xml("faultString", "<string>\x1b[1mbold\x1b[0m\r\n</string>")));
    EXPECT_EQ(answer.fault, (Fault{1, "\x1b[1mbold\x1b[0m\r\n"}));
}

// An extra member in the fault struct is ignored. The value stays empty, so a caller can tell the
// two kinds of answer by which one is set.
TEST(DecodeAnswer, TellsAFaultFromAValue) {
    const auto answer = decode_answer(fault_response(
        member_xml("faultCode", "<int>4</int>") +
        member_xml("faultString", "<string>no suite " + ROCKET + "</string>") +
        member_xml("extra", "<boolean>1</boolean>")));
    ASSERT_TRUE(answer.fault);
    EXPECT_FALSE(answer.value);
    EXPECT_EQ(*answer.fault, (Fault{4, "no suite " + ROCKET}));
}

TEST(DecodeAnswer, RefusesWhatIsNotAnAnswer) {
    // Each is a valid half of a fault; used alone, it leaves the other as the one reason to
    // refuse.
    const std::string ok_code = member_xml("faultCode", "<int>1</int>");
    const std::string ok_string = member_xml("faultString", "<string>s</string>");
    // The range cases stand just past a limit: 2147483648 is one more than 32 bits hold, and
    // -9223372036854775809 one less than 64 bits hold. substr(0, 60) keeps the 56 characters of
    // the lines before the value and four of its opening tag, hence the unclosed token. The
    // control character in the int case shows in the message as \x01, so the escape is undone
    // before the text is quoted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "no element found"},
        {"<html><body>500</body></html>", "unknown element <html>"},
        {"<params/>", "not <methodResponse>"},
        {"<?xml version='1.0'?><methodResponse/>", "<methodResponse> without <params> or <fault>"},
        {"<methodResponse><params></params></methodResponse>", "<params> without <param>"},
        {"<methodResponse><params><param/></params></methodResponse>", "<param> without <value>"},
        {"<methodResponse><params><param><value>1</value></param><param><value>2</value></param>"
         "</params></methodResponse>",
         "<params> holds more than one element"},
        {"<methodResponse><params><param><value>1</value></param></params><fault/>"
         "</methodResponse>",
         "<methodResponse> holds more than one element"},
        {response("<int>1</int>").substr(0, 60), "unclosed token"},
        {response("<int>1</int") , "not well-formed"},
        {response("<int>1</int><int>2</int>"), "<value> holds more than one element"},
        {response("<int>1</int>junk"), "<value> holds text and an element"},
        {response("junk<int>1</int>"), "<value> holds text and an element"},
        {response("<struct>junk</struct>"), "text 'junk' inside <struct>"},
        {response("<float>1</float>"), "unknown element <float>"},
        {response("<array><value>1</value></array>"), "<value> inside <array>"},
        {response("<array></array>"), "<array> without <data>"},
        {response("<struct><member><value>1</value></member></struct>"), "<member> without <name>"},
        {response("<struct><member><name>a</name></member></struct>"), "<member> without <value>"},
        {response("<struct><member><name>a</name><name>b</name><value/></member></struct>"),
         "<member> holds more than one <name>"},
        {response("<nil>x</nil>"), "<nil> holds text"},
        {response("<int><int>1</int></int>"), "<int> inside <int>"},
        {response("<int>2147483648</int>"), "<int> value '2147483648' does not fit in 32 bits"},
        {response("<i4>-2147483649</i4>"), "does not fit in 32 bits"},
        {response("<int>1.0</int>"), "<int> value '1.0' is not an integer"},
        {response("<int></int>"), "<int> value '' is not an integer"},
        {response("<int>+-1</int>"), "is not an integer"},
        {response("<i8>e0</i8>"), "<i8> value 'e0' is not an integer"},
        {response("<i8>x</i8>"), "<i8> value 'x' is not an integer"},
        {response("<i8>12345678901234567890</i8>"), "does not fit in 64 bits"},
        {response("<ex:i8>-9223372036854775809</ex:i8>"), "does not fit in 64 bits"},
        {response("<i8>0x10</i8>"), "is not an integer"},
        {response("<double>1,5</double>"), "<double> value '1,5' is not a number"},
        {response("<double>0x1p3</double>"), "is not a number"},
        {response("<double>1e999</double>"), "is not a number"},
        {response("<boolean>true</boolean>"), "<boolean> value 'true' is neither 0 nor 1"},
        {response("<base64>YWJjZA</base64>"), "is not padded base64"},
        {response("<base64>!!!!</base64>"), "is not base64"},
        {response("<base64>YQ==YQ==</base64>"), "is not base64"},
        {response("<base64>Y===</base64>"), "is not padded base64"},
        {response("<dateTime.iso8601>20241302T03:04:05</dateTime.iso8601>"), "not a date and time"},
        {response("<dateTime.iso8601>20240102T24:00:00</dateTime.iso8601>"), "not a date and time"},
        {response("<dateTime.iso8601>20240102 03:04:05</dateTime.iso8601>"), "not a date and time"},
        {response("<dateTime.iso8601>20240102T03:04:05+01:00</dateTime.iso8601>"),
         "not a date and time"},
        {response("<string>&undefined;</string>"), "undefined entity"},
        {response("<string>bad \xff byte</string>"), "not well-formed"},
        {response("<string>&#xD800;</string>"), "reference to invalid character number"},
        // Raw control characters are taken only where text is.
        {response("<str\x01ing>x</str\x01ing>"), "not well-formed"},
        {"<methodResponse><params>\x1b<param><value>1</value></param></params></methodResponse>",
         "text '\\x1b' inside <params>"},
        {"\x0c" + response("1"), "not well-formed"},
        {response("1") + std::string(1, '\0'), "not well-formed"},
        {"<?xml version='1.0'\x01?>" + response("1").substr(21), "not well-formed"},
        {response("<int>1\x01</int>"), "<int> value '1\\x01' is not an integer"},
        {response("<string>&#27;</string>"), "reference to invalid character number"},
        {response("<string>&#xFFFE;</string>"), "reference to invalid character number"},
        {response("<str" + U_FFFE + "ing>x</str" + U_FFFE + "ing>"), "not well-formed"},
        {response("<string>x</string>") + U_FFFF, "not well-formed"},
        // Only a UTF-8 answer is read so; in Latin-1 the escape would be misread.
        {"<?xml version='1.0' encoding='ISO-8859-1'?>" + response("caf\xe9 \x1b[0m").substr(21),
         "not well-formed"},
        {fault_response(ok_code), "the fault has no string faultString"},
        {fault_response(ok_string), "the fault has no int faultCode"},
        {fault_response(member_xml("faultCode", "<i8>1</i8>") + ok_string),
         "the fault has no int faultCode"},
        {"<methodResponse><fault><value><string>x</string></value></fault></methodResponse>",
         "the fault is string, not struct"},
    };
    for (const auto& [body, reason] : cases) {
        // rfind from position 0 tests that the message begins with this prefix.
        EXPECT_EQ(refusal_of(body).rfind("Malformed XML-RPC answer: ", 0), 0u) << body;
        EXPECT_NE(refusal_of(body).find(reason), std::string::npos)
            << body << "\n -> " << refusal_of(body);
    }
}

// A seed of the XML-RPC answer corpus.
std::string corpus_file(const std::string& name) {
    // Binary mode keeps carriage returns as they are on Windows too. A file that does not open is
    // recorded as a failure and read as an empty text, which decoding then refuses.
    std::ifstream in(std::string(ORVANE_XMLRPC_CORPUS) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DecodeAnswer, RefusesADoctypeSoNoEntityIsEverExpanded) {
    // 542 bytes that expanded to 30 MB.
    const auto expansion = corpus_file("entity-expansion.xml");
    // Guards the premise of the test: the input is small, so a long run time would have to come
    // from expansion.
    ASSERT_LT(expansion.size(), 600u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(refusal_of(expansion).find("a DOCTYPE is not allowed"), std::string::npos)
        << refusal_of(expansion);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    // The declaration itself is refused, whether it is bare, names an external file or defines an
    // entity that the body never uses. substr(21) makes room for it between the XML declaration
    // and the root element.
    for (const std::string doctype :
         {"<!DOCTYPE methodResponse>", "<!DOCTYPE methodResponse SYSTEM \"file:///etc/passwd\">",
          "<!DOCTYPE methodResponse [<!ENTITY e \"x\">]>"}) {
        EXPECT_NE(refusal_of("<?xml version='1.0'?>" + doctype + response("1").substr(21))
                      .find("a DOCTYPE is not allowed"),
                  std::string::npos)
            << doctype;
    }
}

TEST(DecodeAnswer, CorpusSeedsAreReadOrRefusedWithoutACrash) {
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"i8-e0.xml", "<i8> value 'e0' is not an integer"},
        {"i8-x.xml", "<i8> value 'x' is not an integer"},
        {"i8-20-digits.xml", "<i8> value '12345678901234567890' does not fit in 64 bits"},
        {"int-out-of-range.xml", "<int> value '2147483648' does not fit in 32 bits"},
        {"entity-expansion.xml", "a DOCTYPE is not allowed"},
    };
    for (const auto& [name, reason] : refused) {
        EXPECT_NE(refusal_of(corpus_file(name)).find(reason), std::string::npos) << name;
    }
    // These need only be read and converted without an exception; the checks below compare the
    // text of two of them.
    for (const char* name : {"run-result.xml", "run-result-unicode.xml", "run-result-controls.xml",
                             "run-result-cr-noncharacters.xml", "value-types.xml", "ex-types.xml",
                             "untyped-text.xml"}) {
        EXPECT_NO_THROW(to_json(decoded_value(corpus_file(name)))) << name;
    }
    // Goes on through outcome_from_result, so the output is checked in the form a caller receives.
    EXPECT_EQ(outcome_from_result(decoded_value(corpus_file("run-result-controls.xml"))).output,
              "\x1b[31mred\x1b[0m plain\0after NUL\x0cnext page\x08"s);
    EXPECT_EQ(outcome_from_result(decoded_value(corpus_file("run-result-cr-noncharacters.xml")))
                  .output,
              "line 1\r\nline 2\r" + U_FFFE + U_FFFF + " \xF4\x8F\xBF\xBD end\r");
    EXPECT_EQ(decode_answer(corpus_file("fault.xml")).fault,
              (Fault{7, "Script can't be run " + ROCKET}));
}

TEST(DecodeAnswer, NestsUpToTheDepthLimit) {
    // The innermost value counts as a level, so the loop starts at 1: nested(3) wraps the value in
    // two arrays and is three deep. At MAX_DEPTH the answer is read, and one more level is
    // refused.
    const auto nested = [](std::size_t depth) {
        std::string open;
        std::string close;
        for (std::size_t i = 1; i < depth; ++i) {
            open += "<array><data><value>";
            close += "</value></data></array>";
        }
        return response(open + "1" + close);
    };
    EXPECT_EQ(type_name(decoded_value(nested(MAX_DEPTH))), "array");
    EXPECT_NE(refusal_of(nested(MAX_DEPTH + 1)).find("nested deeper than"), std::string::npos);
    // Far deeper than any stack would take if it were read recursively.
    EXPECT_NE(refusal_of(nested(100000)).find("nested deeper than"), std::string::npos);
}

TEST(DecodeAnswer, TakesLongAnswersWholeAcrossTheParsersChunks) {
    // A 4-byte character straddles the 16 MiB boundary where the body is cut
    // into pieces for the parser.
    const std::string head = response("<string>").substr(0, response("<string>").find("</value>"));
    // Makes the character after the padding start two bytes before the boundary. With 16777216 -
    // 71 - 2 = 16777143 characters of padding, the rocket's four bytes take the offsets 16777214
    // to 16777217, two on each side of the cut.
    const std::size_t before = (std::size_t{1} << 24) - head.size() - 2;
    // Escaped, a control character or a carriage return takes 5 bytes, the
    // first 4 a character.
    for (const std::string& straddling : {ROCKET, std::string("\x1b"), std::string("\r")}) {
        // The megabyte after the character makes sure that a second piece has content of its own.
        const std::string text = std::string(before, 'x') + straddling + std::string(1 << 20, 'y');
        const auto value = decoded_value(response("<string>" + text + "</string>"));
        ASSERT_NE(value.get_if<std::string>(), nullptr);
        // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both texts, some 17 million
        // characters each, on a failure.
        EXPECT_TRUE(*value.get_if<std::string>() == text) << python_repr(straddling);
    }
}

// Values are built directly here, so a failure points at to_json and not at the decoder. Base64
// holds raw bytes and is written encoded: the bytes 00 ff become AP8=. A date shows its
// microseconds in six digits and leaves the fraction out when it is 0.
TEST(ToJson, KeepsTheXmlRpcType) {
    const std::vector<std::pair<Value, json>> cases = {
        {12, 12},
        {I8{5'000'000'000LL}, 5'000'000'000LL},
        {1.5, 1.5},
        {2.0, 2.0},
        {"12", "12"},
        {false, false},
        {Nil{}, nullptr},
        {DateTime{2024, 1, 2, 3, 4, 5, 0}, "2024-01-02T03:04:05"},
        {DateTime{2024, 1, 2, 3, 4, 5, 250}, "2024-01-02T03:04:05.000250"},
        {Base64{"abcd"}, "YWJjZA=="},
        {Base64{std::string("\0\xff", 2)}, "AP8="},
        {Array{1, "s"}, json::array({1, "s"})},
        {Struct{{"s", 3}}, json{{"s", 3}}},
    };
    for (const auto& [input, expected] : cases) {
        const auto converted = to_json(input);
        EXPECT_EQ(converted, expected) << type_name(input);
        EXPECT_EQ(converted.type(), expected.type()) << type_name(input) << " " << converted.dump();
    }
}

}  // namespace
}  // namespace orvane::kestrun::xmlrpc
