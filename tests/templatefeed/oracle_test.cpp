// The manifest's bytes become text as the reference decoder with replacement makes it.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "templatefeed/detail.hpp"
#include "tests/support/support.hpp"

// Each sample goes through decode_utf8 and through Python's UTF-8 decode with 'replace'; both
// results are compared as base64 so raw bytes survive the line-based exchange.
TEST(ManifestBytes, InvalidUtf8IsReplacedAsTheReferenceDecoderDoes) {
    // Short runs drawn mostly from the bytes that start, continue or break UTF-8 sequences.
    static const unsigned char PICK[] = {'a',  '"',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                         0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    // A fixed seed yields the same 3000 samples every run, so a failure reproduces.
    std::mt19937 gen(20240611);
    std::string lines;
    std::vector<std::string> samples;
    for (int i = 0; i < 3000; ++i) {
        std::string s;
        // gen() % 7 gives 0 to 6, so each sample is 1 to 7 bytes.
        const int n = 1 + static_cast<int>(gen() % 7);
        for (int k = 0; k < n; ++k) s += static_cast<char>(PICK[gen() % sizeof PICK]);
        samples.push_back(s);
        // Base64 has no whitespace, so Python's split() sees exactly one token per sample.
        lines += common::base64(s) + "\n";
    }
    const std::string out = testsupport::python(
        "import base64,sys\n"
        "for line in sys.stdin.read().split():\n"
        "    print(base64.b64encode(base64.b64decode(line).decode('utf-8', 'replace').encode('utf-8')).decode())\n",
        lines);
    std::size_t pos = 0;
    for (const std::string& s : samples) {
        // Python prints one line per sample in input order, so the nth line pairs with the nth
        // sample; the assert stops on short output.
        const std::size_t end = out.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(common::base64(templatefeed::detail::decode_utf8(s)), out.substr(pos, end - pos))
            << common::base64(s);
        pos = end + 1;
    }
}
