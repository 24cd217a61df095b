// The verdict on a journal, over every value of what can be known of it, held to the promises the program makes of a
// cut save; each promise is shown to catch a verdict that breaks it.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/detail.hpp"

namespace {

using platform::detail::Bytes;
using platform::detail::Evidence;
using platform::detail::Verdict;
using Outcome = platform::Settled::Outcome;
using Why = platform::Settled::Why;
using Stands = Evidence::Stands;
using AtName = Evidence::AtName;

// Every value of the evidence, each given to `each`.
void for_every_evidence(const std::function<void(const Evidence&)>& each) {
    // Seven kinds of bytes, used for both the file at the name and any other file there, which
    // gives the 7 × 7 in the count below.
    const Bytes bytes[] = {Bytes::New, Bytes::Old, Bytes::Mixed, Bytes::Blank, Bytes::Neither, Bytes::Unread, Bytes::Absent};
    const bool both[] = {false, true};
    // One Evidence is reused and overwritten for each combination, so `each` must not keep a
    // reference to it past its call.
    Evidence e;
    // Twelve nested loops, one for each field of Evidence, in the order they are assigned below.
    for (const Stands journal : {Stands::Nothing, Stands::Unreadable, Stands::NotOurs, Stands::Unfinished, Stands::Damaged,
                                 Stands::Whole})
    for (const bool trusted : both) for (const bool held : both) for (const bool heard : both) for (const bool old_whole : both)
    for (const AtName at : {AtName::File, AtName::Other, AtName::Nothing}) for (const bool identity : both)
    for (const Bytes file : bytes) for (const Bytes other : bytes) for (const bool writable : both)
    for (const bool copy_given : both) for (const bool old_empty : both) {
        // The values go in the order Evidence takes them; a change to that order must be followed
        // here and in the printout in broken, or failures will name the wrong fields.
        e = {journal, trusted, held, heard, old_whole, at, identity, file, other, writable, copy_given, old_empty};
        each(e);
    }
}

// Bytes that a cut of the program's own save can leave: the new class, the old one, or a mix of
// both. Blank, Neither, Unread and Absent prove nothing.
bool proven(Bytes b) { return b == Bytes::New || b == Bytes::Old || b == Bytes::Mixed; }

// The promises, each a test of one verdict: the first it breaks, or nothing.
struct Promise {
    const char* name;
    // Given the evidence and the verdict on it, true when the verdict keeps the promise.
    std::function<bool(const Evidence&, const Verdict&)> kept;
};

// Whether the journal is the program's to decide: its form (or heard of already), by an account that may change the
// file, no save running.
bool programs(const Evidence& e) {
    // The journal states that show the program's form. NotOurs is left out, so a journal that is
    // not ours counts only if it was heard of already.
    const bool form = e.journal == Stands::Whole || e.journal == Stands::Damaged || e.journal == Stands::Unreadable ||
                      e.journal == Stands::Unfinished;
    // For example, Whole, trusted and not held is the program's; NotOurs with heard is too;
    // Nothing never is, even when heard.
    return e.journal != Stands::Nothing && e.trusted && !e.held && (form || e.heard);
}
// Whether the class stands whole in some file, or was told already, or the journal holds none of it (cut as it was
// written, before the file was touched): only then may its journal end.
bool class_safe(const Evidence& e) {
    // Old bytes count as known only if the journal is whole or their own digest holds.
    const bool old_known = e.journal == Stands::Whole || e.old_whole;
    // An empty old file is safe to end only when that emptiness is known; a journal cut while it
    // was being written never touched the file, so it may always end.
    return e.file == Bytes::New || e.heard || (e.old_empty && old_known) || e.journal == Stands::Unfinished;
}
// Another file at its name that its cut proves (or that cannot be read to tell) is that file's to decide.
bool anothers(const Evidence& e) { return e.at_name == AtName::Other && (proven(e.other) || e.other == Bytes::Unread); }

const std::vector<Promise>& promises() {
    // Built once on first call; the order of the entries is the order in which broken reports
    // them.
    static const std::vector<Promise> all = {
        {"a journal that is not the program's is never acted on",
         [](const Evidence& e, const Verdict& v) { return programs(e) || v.outcome == Outcome::None; }},
        {"put back only by a whole journal of the program's, into a file only its cut leaves, by an account that may",
         [](const Evidence& e, const Verdict& v) {
             // Torn means bytes mixed from old and new, or a blank file that is still the same
             // file at its name. A blank file with another identity is not torn.
             const bool torn = e.file == Bytes::Mixed || (e.file == Bytes::Blank && e.at_name == AtName::File && e.identity);
             // Every condition must hold for a put-back; any one of them missing makes a PutBack
             // verdict break this promise.
             return v.outcome != Outcome::PutBack || (programs(e) && e.journal == Stands::Whole && !e.heard && torn &&
                                                       e.writable && !e.copy_given && !anothers(e));
         }},
        {"nothing ends where the class is in no file",
         [](const Evidence& e, const Verdict& v) { return v.outcome != Outcome::Ended || class_safe(e); }},
        {"\"did not finish\" only where the file holds the old bytes",
         [](const Evidence& e, const Verdict& v) { return v.outcome != Outcome::NotFinished || e.file == Bytes::Old; }},
        {"a journal that gave its copy only tells of it",
         [](const Evidence& e, const Verdict& v) {
             // One cut as it was written holds no bytes to give.
             return !e.copy_given || e.journal == Stands::Unfinished || v.outcome == Outcome::CopyGiven || v.outcome == Outcome::None ||
                    v.outcome == Outcome::Kept || (v.outcome == Outcome::Ended && e.heard);
         }},
        {"no copy where the file holds the whole class or its cut",
         [](const Evidence& e, const Verdict& v) {
             // A journal that already gave its copy, or one that is not whole, is left to the
             // other promises; only a whole journal over a proven or torn file is barred from
             // giving a copy.
             return v.outcome != Outcome::CopyGiven || e.copy_given || e.journal != Stands::Whole ||
                    !(proven(e.file) || (e.file == Bytes::Blank && e.at_name == AtName::File && e.identity));
         }},
        {"a copy only of old bytes whole by their own digest",
         [](const Evidence& e, const Verdict& v) {
             // A copy from a journal that is not whole needs old bytes that pass their own digest.
             return v.outcome != Outcome::CopyGiven || e.copy_given || e.journal == Stands::Whole || e.old_whole;
         }},
        {"every cut of the program's is told, or left for the file it is",
         [](const Evidence& e, const Verdict& v) {
             // Exempt: journals not the program's, ones heard already, ones left to another file
             // at the name, and ones cut before the file was touched.
             if (!programs(e) || e.heard || anothers(e) || e.journal == Stands::Unfinished) return true;
             // Silent means no outcome at all, or an end with no reason given.
             const bool silent = v.outcome == Outcome::None || (v.outcome == Outcome::Ended && v.why == Why::None);
             // Silence is allowed only where the file already holds the new class.
             return !silent || e.file == Bytes::New;
         }},
    };
    return all;
}

// The promises a verdict function breaks, each with the first evidence that shows it.
std::vector<std::pair<std::string, std::string>> broken(const std::function<Verdict(const Evidence&)>& judge) {
    // Pairs of a promise's name and a printout of the first evidence and verdict that broke it.
    std::vector<std::pair<std::string, std::string>> out;
    // One flag per promise, so each broken promise is reported once however many cases break it.
    std::vector<bool> seen(promises().size(), false);
    for_every_evidence([&](const Evidence& e) {
        // The judge runs once for each of the 225,792 values, and every promise is checked against
        // that one verdict.
        const Verdict v = judge(e);
        for (std::size_t i = 0; i < promises().size(); ++i) {
            // Promises already broken are skipped, so later cases cost only the checks that are
            // still open.
            if (seen[i] || promises()[i].kept(e, v)) continue;
            seen[i] = true;
            // Fields print as integers in Evidence order, followed by outcome/why as integers.
            out.emplace_back(promises()[i].name,
                             testing::PrintToString(std::vector<int>{static_cast<int>(e.journal), e.trusted, e.held, e.heard,
                                                                     e.old_whole, static_cast<int>(e.at_name), e.identity,
                                                                     static_cast<int>(e.file), static_cast<int>(e.other),
                                                                     e.writable, e.copy_given, e.old_empty}) +
                                 " gave " + std::to_string(static_cast<int>(v.outcome)) + "/" +
                                 std::to_string(static_cast<int>(v.why)));
        }
    });
    return out;
}

}  // namespace

// Checks first that the enumeration is complete, then that the real verdict breaks no promise.
TEST(Verdict, KeepsEveryPromiseForEveryValueOfTheEvidence) {
    std::size_t seen = 0;
    for_every_evidence([&](const Evidence&) { ++seen; });
    // 6 journal states × 2⁴ flags × 3 at-name values × 2 identities × 7 × 7 bytes × 2 × 4 for the
    // last three flags = 225,792.
    EXPECT_EQ(seen, 6u * 16 * 3 * 2 * 7 * 7 * 2 * 4);
    // Each broken promise adds its own failure, carrying the first evidence that showed it.
    for (const auto& [promise, where] : broken(platform::detail::verdict)) ADD_FAILURE() << promise << ": " << where;
}

// A verdict turned wrong in one way each: every one is caught, and every promise catches one.
TEST(Verdict, EachPromiseCatchesAWrongVerdict) {
    using platform::detail::verdict;
    // Takes the evidence by value, applies `change` to the copy and returns it, so a wrong judge
    // can give verdict altered evidence without touching the caller's.
    const auto with = [](Evidence e, auto change) {
        change(e);
        return e;
    };
    // Each row pairs a verdict wrong in one way with the promise expected to catch it.
    const struct {
        const char* wrong;
        const char* caught_by;
        // A verdict that differs from the real one only in the way `wrong` names.
        std::function<Verdict(const Evidence&)> judge;
    } wrongs[] = {
        {"a planted journal trusted", "a journal that is not the program's is never acted on",
         [&](const Evidence& e) { return verdict(with(e, [](Evidence& x) { x.trusted = true; })); }},
        {"a damaged journal put back into a torn file",
         "put back only by a whole journal of the program's, into a file only its cut leaves, by an account that may",
         [](const Evidence& e) {
             // Puts back on a damaged trusted journal over a mixed file, whatever the other fields
             // say; all other cases are left to the real verdict.
             return e.journal == Stands::Damaged && e.trusted && e.file == Bytes::Mixed ? Verdict{Outcome::PutBack} : verdict(e);
         }},
        {"a torn file left and its journal ended", "nothing ends where the class is in no file",
         [](const Evidence& e) { const Verdict v = verdict(e); return v.outcome == Outcome::PutBack ? Verdict{Outcome::Ended} : v; }},
        {"\"did not finish\" said of a file written since", "\"did not finish\" only where the file holds the old bytes",
         [](const Evidence& e) {
             const Verdict v = verdict(e);
             // Recasts every WrittenSince verdict as NotFinished, where the file may hold neither
             // the old bytes nor the new.
             return v.why == Why::WrittenSince ? Verdict{Outcome::NotFinished} : v;
         }},
        {"a journal that gave its copy puts back again", "a journal that gave its copy only tells of it",
         [&](const Evidence& e) { return verdict(with(e, [](Evidence& x) { x.copy_given = false; })); }},
        {"a copy given of a file that holds the new class", "no copy where the file holds the whole class or its cut",
         [](const Evidence& e) { const Verdict v = verdict(e); return v.outcome == Outcome::Ended ? Verdict{Outcome::CopyGiven, Why::NotShown} : v; }},
        {"a damaged journal's unproven old bytes given", "a copy only of old bytes whole by their own digest",
         [&](const Evidence& e) { return verdict(with(e, [](Evidence& x) { x.old_whole = true; })); }},
        {"a cut over an empty file not told", "every cut of the program's is told, or left for the file it is",
         [](const Evidence& e) { const Verdict v = verdict(e); return v.why == Why::WasEmpty ? Verdict{Outcome::Ended} : v; }},
        {"a damaged journal ended as one cut as it was written", "nothing ends where the class is in no file",
         [&](const Evidence& e) { return verdict(e.journal == Stands::Damaged ? with(e, [](Evidence& x) { x.journal = Stands::Unfinished; }) : e); }},
        {"an unreadable journal passed over", "every cut of the program's is told, or left for the file it is",
         [](const Evidence& e) { const Verdict v = verdict(e); return v.why == Why::Unreadable ? Verdict{Outcome::None} : v; }},
    };
    // Every promise broken by any wrong judge, with repeats.
    std::vector<std::string> catching;
    for (const auto& w : wrongs) {
        SCOPED_TRACE(w.wrong);
        // A wrong may break more than its named promise; only the named one must be among them.
        const auto found = broken(w.judge);
        bool caught = false;
        for (const auto& [promise, where] : found) caught = caught || promise == std::string(w.caught_by);
        EXPECT_TRUE(caught) << "not caught by \"" << w.caught_by << "\"";
        // All broken promises are kept, not just the expected one, for the check that follows.
        for (const auto& [promise, where] : found) catching.push_back(promise);
    }
    // Each promise must catch at least one wrong, so none of them is left passing every verdict.
    for (const Promise& p : promises()) {
        EXPECT_NE(std::find(catching.begin(), catching.end(), std::string(p.name)), catching.end())
            << "\"" << p.name << "\" catches no wrong verdict";
    }
}

// The verdicts that matter most, by name.
TEST(Verdict, ForTheCasesThatMatterMost) {
    // Evidence of the program's own journal by an account that may change the file; every field
    // not set here keeps its default.
    const auto ours = [](Stands journal, AtName at, bool identity, Bytes file) {
        Evidence e;
        e.journal = journal;
        e.trusted = true;
        e.writable = true;
        e.at_name = at;
        e.identity = identity;
        e.file = file;
        return e;
    };
    // Same copy-and-change helper as `with` above, for building rows from a base.
    const auto changed = [](Evidence e, auto change) {
        change(e);
        return e;
    };
    // The base for the torn rows: a whole journal, and mixed bytes in the same file at its name.
    const Evidence torn = ours(Stands::Whole, AtName::File, true, Bytes::Mixed);
    const struct {
        const char* what;
        Evidence e;
        // The exact verdict expected; a row that gives only an outcome leaves `why` at Verdict's
        // default, and that must match as well.
        Verdict v;
    } rows[] = {
        {"an emptied file its own name holds", ours(Stands::Whole, AtName::File, true, Bytes::Blank), {Outcome::PutBack}},
        {"an empty file by a number given again", ours(Stands::Whole, AtName::File, false, Bytes::Blank), {Outcome::CopyGiven, Why::NotShown}},
        {"a file written since", ours(Stands::Whole, AtName::File, true, Bytes::Neither), {Outcome::CopyGiven, Why::WrittenSince}},
        {"a name that is gone", ours(Stands::Whole, AtName::Nothing, false, Bytes::Absent), {Outcome::CopyGiven, Why::Gone}},
        {"a torn file", torn, {Outcome::PutBack}},
        {"a torn file this account may only read", changed(torn, [](Evidence& e) { e.writable = false; }), {Outcome::Kept, Why::NotPutBack}},
        {"a torn file, the journal planted by an account that may not change it", changed(torn, [](Evidence& e) { e.trusted = false; }), {Outcome::None}},
        {"a torn file, the journal's save running", changed(torn, [](Evidence& e) { e.held = true; }), {Outcome::None}},
        {"a torn file, the journal heard already", changed(torn, [](Evidence& e) { e.heard = true; }), {Outcome::Ended}},
        {"a torn file, the journal damaged, its old bytes whole",
         changed(ours(Stands::Damaged, AtName::File, true, Bytes::Neither), [](Evidence& e) { e.old_whole = true; }), {Outcome::CopyGiven, Why::Damaged}},
        {"a torn file, the journal damaged, nothing whole", ours(Stands::Damaged, AtName::File, true, Bytes::Neither), {Outcome::Kept, Why::Damaged}},
        {"a damaged journal, the file whole with its new bytes", ours(Stands::Damaged, AtName::File, true, Bytes::New), {Outcome::Ended}},
        {"a damaged journal, the file as before", ours(Stands::Damaged, AtName::File, true, Bytes::Old), {Outcome::NotFinished}},
        {"no journal of the program's", ours(Stands::NotOurs, AtName::File, true, Bytes::Mixed), {Outcome::None}},
        {"a journal cut as it was written", ours(Stands::Unfinished, AtName::File, true, Bytes::Neither), {Outcome::Ended}},
        {"an empty file's save, written since", changed(ours(Stands::Whole, AtName::File, true, Bytes::Neither), [](Evidence& e) { e.old_empty = true; }),
         {Outcome::Ended, Why::WasEmpty}},
        {"a journal that cannot be read", ours(Stands::Unreadable, AtName::File, false, Bytes::Absent), {Outcome::Kept, Why::Unreadable}},
        {"a file torn by it at its name", changed(ours(Stands::Whole, AtName::Other, false, Bytes::Neither), [](Evidence& e) { e.other = Bytes::Mixed; }),
         {Outcome::None}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Compares outcome and why through Verdict's equality, so a right outcome given for the
        // wrong reason still fails.
        EXPECT_EQ(platform::detail::verdict(r.e), r.v);
    }
}
