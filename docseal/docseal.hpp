#pragma once
// Password seals over two parts of a document: its page design ("design", the `layout`) and its
// school header ("header", the `school`). A seal record (SealRecord) holds a password verifier
// (salt and derived hash) and, per sealed part, an HMAC-SHA256 of the part's canonical text keyed
// with the derived hash, so seals are tested and renewed without the password; only proving a
// password costs the slow derivation.
//
// The seal guards honest users against accidental edits; it is not access control.
// Nothing here keeps state, writes files or logs: every function may run on any thread.
// No password, salt or hash ever appears in an exception's message.
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace docseal {

using common::Json;

// The record stored under a document's `lock` key: v, design, header, by, salt, hash, seals
// (a JSON object; further keys are kept by reseal).
using SealRecord = Json;
// The answer of describe: {design, header, by}, or null.
using SealSummary = Json;

// A seal that cannot be made; the message is a sentence for the user.
class LockError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The sealable parts; every walk over parts goes in this order.
inline constexpr std::array<std::string_view, 2> PARTS{"design", "header"};

// A new seal record for `doc` (which is not changed; the caller stores the record under `lock`).
// LockError "Choose a password of at least 4 characters." (code points, nothing trimmed) and,
// after that test, "Nothing was chosen to lock." when neither part is chosen. Other failures
// pass unchanged: std::invalid_argument for a document that is not an object (or a set school
// header that is not an object, when the header is sealed), common::ValueError for a password
// or a text that is not valid UTF-8.
SealRecord make(const Json& doc, std::string_view password, std::string_view by = "", bool design = true,
                bool header = false);

// Whether `password` derives the record's hash (constant-time comparison). False for a record
// that is not an object or lacks a set `salt` or `hash`, for an empty password, a malformed salt
// or a password that is not valid UTF-8. A `salt` or `hash` that is not text, or a `hash` holding
// a non-ASCII character, throws common::TypeError.
bool verify(const Json& lock, std::string_view password);

// A copy of `lock` (all its keys, in their order) with `seals` computed afresh over `doc`'s
// current parts; version, salt, hash, by and flags stay as stored. Every error reaches the caller.
SealRecord reseal(const Json& doc, const Json& lock);

// Whether `doc` carries a seal: its `lock` is an object whose `seals` is set. False for an empty
// `doc` (null, {}); std::invalid_argument for a set `doc` that is not an object.
bool is_locked(const Json& doc);

// The sealed parts whose seal no longer matches `doc`, in PARTS order ("design" before
// "header"). Empty when nothing changed, when there is no seal, and when a seal cannot be
// computed or compared (a malformed record). Throws std::invalid_argument for a set `doc` that
// is not an object or a sealed school header that is set but not an object, and
// common::TypeError for a `seals` that is a number or true.
std::vector<std::string> broken(const Json& doc);

// (true, {}) when nothing is broken or `password` is set and right for `doc`'s seal, else
// (false, the broken parts). Errors of broken and verify pass through.
std::pair<bool, std::vector<std::string>> check(const Json& doc, std::string_view password = {});

// The summary of a seal: `doc_or_lock` is a document (its `lock` is read) or a seal record.
// {design, header, by} with the flags as booleans and `by` as stored (or "" when empty); null
// when there is no record or its `seals` is empty. Never fails.
SealSummary describe(const Json& doc_or_lock);

}  // namespace docseal
