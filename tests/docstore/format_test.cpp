// The binary form and the forms that are only read: the right kind and text, or the exact
// sentence.
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "docstore/detail.hpp"
#include "docstore/docstore.hpp"
#include "tests/docstore/child.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace docstore;
using testsupport::TempDir;

namespace {

const std::string SECTION_TEXT = R"({"version": 2, "section": {"name": "Sampaguita"}, "pupils": []})";
// The school name holds multi-byte UTF-8, so a round trip must keep non-ASCII bytes.
const std::string TEMPLATE_TEXT =
    "{\"kind\": \"template\", \"layout\": {\"version\": 2}, \"school\": {\"name\": \"Ni\xc3\xb1o \xf0\x9f\x8c\xb1\"}}";
const std::string DAMAGED =
    "This file was opened and saved by another program, which changed it. Word, Excel and Notepad cannot read an "
    "VUV file, and saving from one damages it. Use a copy of the file made before that happened.";
const std::string NOT_SECTION = "That file is not a Kalvoro VUV section file.";
const std::string CANNOT_OPEN =
    "This VUV file could not be opened. It may have been edited outside the app, or saved by a different version.";

// Returns the text of a DocumentError thrown by f, or "(no DocumentError)" when f returns
// normally, so a comparison with an expected sentence fails with a visible value. Any other
// exception passes through and fails the test.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const DocumentError& e) {
        return e.what();
    }
    return "(no DocumentError)";
}

class Fixtures : public ::testing::Test {
protected:
    // Runs make_fixtures.py once for the whole suite, with the document key passed to run_command.
    // The script writes every fixture file into one temporary folder that all tests of this
    // fixture only read.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        testsupport::CommandResult r = testsupport::run_command(
            std::string(testsupport::PYTHON) + " " +
                testsupport::shell_quote(std::string(KALVORO_TEST_DATA) + "/docstore/make_fixtures.py") + " " +
                testsupport::shell_quote(dir_->path().string()),
            detail::document_key());
        // A nonzero exit reports the script's error output.
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static fs::path file(const std::string& name) { return dir_->path() / name; }
    // Created in SetUpTestSuite and deleted in TearDownTestSuite, which also resets it to null.
    static TempDir* dir_;
};
TempDir* Fixtures::dir_ = nullptr;

}  // namespace

TEST(DocumentFormat, RoundTripKeepsTextAndKind) {
    const std::string big(300000, 'x');
    // Empty text, UTF-8 text and a 300000-byte text are each stored under both kinds.
    for (const std::string& text : {std::string(), SECTION_TEXT, TEMPLATE_TEXT, big}) {
        for (std::string_view kind : {SECTION, TEMPLATE}) {
            std::string raw = encrypt_document(text, kind);
            EXPECT_EQ(raw.substr(0, 11), std::string(SIG) + (kind == SECTION ? 'S' : 'T') + '\x01');
            EXPECT_EQ(document_kind(raw), kind);
            EXPECT_TRUE(is_encrypted(raw));
            EXPECT_EQ(decrypt_document(raw), text);
        }
    }
    // A fresh IV and time every time.
    EXPECT_NE(encrypt_document(SECTION_TEXT), encrypt_document(SECTION_TEXT));
}

TEST(DocumentFormat, RefusesMissingTextAndUnknownKinds) {
    // No text at all (nullopt) is refused, while an empty string round-trips above.
    EXPECT_EQ(message_of([] { encrypt_document(std::nullopt); }), "Nothing to save.");
    // Kind names must match exactly, so capitalised, empty and lengthened forms are all refused.
    for (std::string_view kind : {"plain", "Section", "", "sections"}) {
        EXPECT_EQ(message_of([&] { encrypt_document("{}", kind); }), "Unknown document kind.") << kind;
    }
}

TEST(DocumentFormat, KindLooksOnlyAtTheHead) {
    struct Case {
        std::string raw;
        std::string_view kind;
    };
    // Only the start of the file decides: a bare SIG is plain, SIG followed by a byte other than T
    // counts as a section, a leading space makes it plain, and a mangled signature is plain.
    const Case cases[] = {
        {"", PLAIN},
        {std::string(SIG), PLAIN},
        {std::string(SIG) + "T", TEMPLATE},
        {std::string(SIG) + "S", SECTION},
        {std::string(SIG) + "?", SECTION},
        {"KALVORO-ECDT1", TEMPLATE},
        {"KALVORO-ECD1\r\n", SECTION},
        {" KALVORO-ECD1", PLAIN},
        {std::string(detail::MANGLED[0]) + "S\x01", PLAIN},
        {"{\"a\": 1}", PLAIN},
    };
    for (const Case& c : cases) {
        // shell_quote marks the exact bounds of raw in the failure message.
        EXPECT_EQ(document_kind(c.raw), c.kind) << testsupport::shell_quote(c.raw);
        // is_encrypted is true for each kind except plain.
        EXPECT_EQ(is_encrypted(c.raw), c.kind != PLAIN);
    }
    // A head of 13 bytes decides like the whole file.
    std::string whole = encrypt_document(TEMPLATE_TEXT, TEMPLATE);
    // The first 13 bytes are enough for document_kind to reach the same answer as for the whole
    // file.
    EXPECT_EQ(document_kind(whole.substr(0, 13)), TEMPLATE);
}

TEST_F(Fixtures, EachFormGivesItsKindAndText) {
    struct Case {
        const char* file;
        std::string_view kind;
        const std::string* text;  // null: the file's own bytes
    };
    const Case cases[] = {
        {"python-section.kvsf", SECTION, &SECTION_TEXT},
        {"python-template.kvsft", TEMPLATE, &TEMPLATE_TEXT},
        {"odd-header.kvsf", SECTION, &SECTION_TEXT},
        {"legacy-template-crlf.kvsft", TEMPLATE, &TEMPLATE_TEXT},
        {"legacy-template-bare.kvsft", TEMPLATE, &TEMPLATE_TEXT},
        {"legacy-section-lines.kvsf", SECTION, &SECTION_TEXT},
        {"old-time.kvsf", SECTION, &SECTION_TEXT},
        {"future-time.kvsf", SECTION, &SECTION_TEXT},
        {"plain-indented.kvsf", PLAIN, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // read_any returns the kind with the text, and read_document must give the same text.
        auto [kind, text] = read_any(file(c.file));
        EXPECT_EQ(kind, c.kind);
        // For a plain file, the expected text is the file's own bytes, read on their own.
        std::string expected = c.text ? *c.text : testsupport::read_bytes(file(c.file));
        EXPECT_EQ(text, expected);
        EXPECT_EQ(read_document(file(c.file)), expected);
    }
    // Plain text comes back untouched, leading blanks included.
    EXPECT_EQ(read_document(file("plain-indented.kvsf")), "  {\"a\": 1}");
}

TEST_F(Fixtures, EachDamagedOrForeignFileGetsItsSentence) {
    struct Case {
        const char* file;
        std::string_view kind;
        const std::string* sentence;
    };
    // An empty file counts as plain by its head but gets a sentence of its own.
    const std::string empty = "That file is empty.";
    const Case cases[] = {
        {"empty.kvsf", PLAIN, &empty},
        {"mangled-all-lf.kvsf", PLAIN, &DAMAGED},
        {"mangled-crlf.kvsf", PLAIN, &DAMAGED},
        {"mangled-lone-lf.kvsf", PLAIN, &DAMAGED},
        {"sig-only.kvsf", PLAIN, &CANNOT_OPEN},
        {"sig-t.kvsf", TEMPLATE, &CANNOT_OPEN},
        {"other-key.kvsf", SECTION, &CANNOT_OPEN},
        {"tampered.kvsf", SECTION, &CANNOT_OPEN},
        {"legacy-indented.kvsf", PLAIN, &NOT_SECTION},
        {"plain-array.kvsf", PLAIN, &NOT_SECTION},
        {"plain-trailing.kvsf", PLAIN, &NOT_SECTION},
        {"plain-bom.kvsf", PLAIN, &NOT_SECTION},
        {"plain-latin1.kvsf", PLAIN, &NOT_SECTION},
        {"plain-deep.kvsf", PLAIN, &NOT_SECTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string raw = testsupport::read_bytes(file(c.file));
        // The kind from the head can differ from what reading allows: sig-t counts as a template
        // yet cannot be opened.
        EXPECT_EQ(document_kind(raw), c.kind);
        EXPECT_EQ(message_of([&] { read_any(file(c.file)); }), *c.sentence);
        // Both readers must give the same sentence for the same file.
        EXPECT_EQ(message_of([&] { read_document(file(c.file)); }), *c.sentence);
    }
}

TEST_F(Fixtures, TextThatIsNotUtf8InsideAValidTokenIsAnOrdinaryError) {
    // Bad UTF-8 inside a token that decrypts is raised as common::ValueError, not as a
    // DocumentError, so it gets none of the sentences above.
    EXPECT_THROW(read_document(file("not-utf8-inside.kvsf")), common::ValueError);
}

TEST(DocumentFormat, FileSystemErrorsReachTheCaller) {
    TempDir dir;
    // A missing file raises std::filesystem's error unchanged, not a DocumentError.
    EXPECT_THROW(read_document(dir / "missing.kvsf"), fs::filesystem_error);
    EXPECT_THROW(read_any(dir / "missing.kvsf"), fs::filesystem_error);
}

TEST(DocumentFormat, OnlyRegularFilesAreRead) {
    // A pipe would wait for a writer for ever and a device never ends: they, a socket and a
    // folder named like a document are refused before any read. Each try runs in a child, so a reader that waits fails instead
    // of hanging.
    TempDir dir;
    const fs::path pipe = dir / "pipe.kvsf", socket = dir / "socket.kvsf", folder = dir / "Kinder A.kvsf";
    // Opening a FIFO for reading blocks until a writer appears, which is why each read below runs
    // in a child.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_directory(folder);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr{} zero-fills sun_path and the copy stops one byte short, so the path stays
    // zero-terminated when it fits.
    ASSERT_LT(socket.string().size(), sizeof addr.sun_path);
    socket.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    // bind creates the socket file at the path, so a reader finds a socket there.
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    for (const fs::path& path : {pipe, socket, folder, fs::path("/dev/zero"), fs::path("/dev/null")}) {
        SCOPED_TRACE(path.string());
        // The result is 0 only when the body returns 0. A reader still waiting after 20 seconds is
        // ended by SIGALRM, giving -1, and an exception escaping message_of gives 98.
        const int code = docstoretest::in_child(
            [&] {
                const std::string a = message_of([&] { read_document(path); });
                const std::string b = message_of([&] { read_any(path); });
                // Both readers must refuse with the not-a-section sentence.
                if (a == NOT_SECTION && b == NOT_SECTION) return 0;
                // The child's error output shows both messages, so a failure tells which reader
                // differed.
                std::cerr << "read_document: " << a << "\nread_any: " << b << "\n";
                return 1;
            },
            20);
        EXPECT_EQ(code, 0);
    }
    ::close(sock);
}
