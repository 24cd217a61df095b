// Window-layer services that need no display.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/window.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;

namespace {

TEST(FileUri, PercentEncodesEveryByteOutsideTheUnreservedSetAndSlash) {
    struct Case {
        const char* path;
        const char* uri;
    } cases[] = {
        {"/tmp/a b/ñ.html", "file:///tmp/a%20b/%C3%B1.html"},
        {"/", "file:///"},
        {"/AZaz09-._~/x", "file:///AZaz09-._~/x"},
        {"/a%b#c?d", "file:///a%25b%23c%3Fd"},
        {"/q+r;s=t&u:v@w,x!y'z(1)*$", "file:///q%2Br%3Bs%3Dt%26u%3Av%40w%2Cx%21y%27z%281%29%2A%24"},
        {"/help/Gabay – Guro.html", "file:///help/Gabay%20%E2%80%93%20Guro.html"},
        {"/x/\xff\x80", "file:///x/%FF%80"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::file_uri(c.path), c.uri) << c.path;
}

TEST(FileUri, RelativePathsStartAtTheWorkingFolder) {
    EXPECT_EQ(platform::file_uri("docs/a b.html"), platform::file_uri(fs::current_path() / "docs/a b.html"));
}

TEST(FileUri, AgreesWithThePythonReferenceOnEveryByte) {
    std::string path = "/t/";
    for (int b = 1; b < 256; ++b) {
        if (b != '/') path += static_cast<char>(b);
    }
    std::string expected = testsupport::python(
        "import sys, urllib.parse\n"
        "sys.stdout.write('file://' + urllib.parse.quote_from_bytes(sys.stdin.buffer.read(), safe='/'))\n",
        path);
    EXPECT_EQ(platform::file_uri(path), expected);
}

}  // namespace
