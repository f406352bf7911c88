/*
 * Checks DetectContentType against a table of inputs and the exact MIME string each should yield.
 * Each SniffCase becomes one instance of the parameterised DetectsType test, which compares the
 * result and streams the case's name on failure. The rows cover plain text and JSON, HTML and XML
 * openings, byte-order marks, many binary signatures, and the edge of the scanned window.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>

#include "support/case_names.h"

namespace vesk::http {
namespace {

using namespace std::string_literals;

// One row of the table: `data` is the input, `type` is the full expected string, and `name` labels
// the instance and its failure message.
struct SniffCase {
  std::string name;
  std::string data;
  std::string type;
};

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

// Runs once per row. In the last two rows the 0x01 byte sits at index 511 (the 512th byte, inside
// the window, so binary) or at index 512 (one past it, so still text).
TEST_P(SniffTest, DetectsType) {
  EXPECT_EQ(DetectContentType(GetParam().data), GetParam().type) << GetParam().name;
}

// These expected values are shared by many rows; text and HTML carry a charset parameter, and the
// comparison is of the whole string.
const char kText[] = "text/plain; charset=utf-8";
const char kHtml[] = "text/html; charset=utf-8";
const char kBinary[] = "application/octet-stream";

// Rows holding a NUL byte use the `s` suffix, because a std::string built from a plain const char*
// stops at the first NUL; "ab\0c"s keeps all four bytes. An escape byte and bytes above 0x7F alone
// leave data as text, but 0x01 does not. A tag name needs a following space or '>', so "<htmlx>"
// and "<html" stay text while "<p >x" is HTML. In the Mp4 rows the leading 0x18 is 24, the row's
// exact length, while 0x40 is 64, more than the 24 bytes given.
INSTANTIATE_TEST_SUITE_P(
    Table, SniffTest,
    ::testing::Values(
        SniffCase{"Empty", "", kText}, SniffCase{"Json", R"({"index":0,"source":"a"})", kText},
        SniffCase{"Decimal", "12345", kText}, SniffCase{"JsonArray", "[\n  null\n]", kText},
        SniffCase{"BinaryByte", "abc\x01", kBinary}, SniffCase{"NulByte", "ab\0c"s, kBinary},
        SniffCase{"EscapeIsText", "a\x1b[31mred", kText},
        SniffCase{"HighBytesAreText", "h\xc3\xa9llo", kText},
        SniffCase{"HtmlDoctype", "<!DOCTYPE html>\n<html>", kHtml},
        SniffCase{"HtmlLeadingSpace", " \n\t<HtMl>", kHtml},
        SniffCase{"HtmlTagNeedsEnd", "<htmlx>", kText},
        SniffCase{"HtmlTagTooShort", "<html", kText}, SniffCase{"HtmlParagraph", "<p >x", kHtml},
        SniffCase{"HtmlComment", "<!-- c -->", kHtml},
        SniffCase{"HtmlLink", "<a href=\"/server\">Found</a>.\n", kHtml},
        SniffCase{"Xml", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        SniffCase{"Pdf", "%PDF-1.7", "application/pdf"},
        SniffCase{"PostScript", "%!PS-Adobe-3.0", "application/postscript"},
        SniffCase{"Utf16Be", "\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
        SniffCase{"Utf16Le", "\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
        SniffCase{"Utf8Bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
        SniffCase{"Icon", "\0\0\1\0rest"s, "image/x-icon"}, SniffCase{"Bmp", "BMxxxx", "image/bmp"},
        SniffCase{"Gif", "GIF89a...", "image/gif"},
        SniffCase{"Webp", "RIFF\1\2\3\4WEBPVP8 "s, "image/webp"},
        SniffCase{"Png", "\x89PNG\r\n\x1a\n....", "image/png"},
        SniffCase{"Jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        SniffCase{"Basic", ".snd....", "audio/basic"},
        SniffCase{"Aiff", "FORM\0\0\0\0AIFF"s, "audio/aiff"},
        SniffCase{"Mp3", "ID3\3", "audio/mpeg"}, SniffCase{"Ogg", "OggS\0\2"s, "application/ogg"},
        SniffCase{"Midi", "MThd\0\0\0\6\0\1"s, "audio/midi"},
        SniffCase{"Avi", "RIFF\0\0\0\0AVI LIST"s, "video/avi"},
        SniffCase{"Wave", "RIFF\0\0\0\0WAVEfmt "s, "audio/wave"},
        SniffCase{"Mp4",
                  "\0\0\0\x18"
                  "ftypmp42\0\0\0\0mp42isom"s,
                  "video/mp4"},
        SniffCase{"Mp4BoxTooLong",
                  "\0\0\0\x40"
                  "ftypmp42\0\0\0\0mp42isom"s,
                  kBinary},
        SniffCase{"Webm", "\x1A\x45\xDF\xA3....", "video/webm"},
        SniffCase{"FontObject", std::string(34, '\0') + "LP", "application/vnd.ms-fontobject"},
        SniffCase{"Ttf", "\0\1\0\0"s, "font/ttf"}, SniffCase{"Otf", "OTTO", "font/otf"},
        SniffCase{"Collection", "ttcf", "font/collection"}, SniffCase{"Woff", "wOFF", "font/woff"},
        SniffCase{"Woff2", "wOF2", "font/woff2"},
        SniffCase{"Gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
        SniffCase{"Zip", "PK\3\4", "application/zip"},
        SniffCase{"Rar4", "Rar!\x1A\x07\0"s, "application/x-rar-compressed"},
        SniffCase{"Rar5", "Rar!\x1A\x07\1\0"s, "application/x-rar-compressed"},
        SniffCase{"Wasm", "\0asm\1\0\0\0"s, "application/wasm"},
        // Only the first 512 bytes count: a binary byte after them is not seen.
        SniffCase{"BinaryAfter512", std::string(512, 'a') + "\x01", kText},
        SniffCase{"BinaryAt511", std::string(511, 'a') + "\x01", kBinary}),
    testing::CaseName());

}  // namespace
}  // namespace vesk::http
