#pragma once
// The names of the program's own temporary files beside a user's file, and their clean-up.
#include "platform/journal.hpp"

namespace platform::tempnames {

inline constexpr std::size_t RANDOM_LENGTH = 10;

// The start of `base` that leaves `rest` bytes within the system's longest name, cut before a UTF-8 sequence.
std::string_view fitting(std::string_view base, std::size_t rest);
// Letters and digits from the system's random source, for names no other writer picks.
std::string random_letters();

// A name of the program's own for a temporary file of `base` (a file name, no folder): the start of `base`, ".~",
// `random` (RANDOM_LENGTH letters), six letters that check them against that start, and `suffix`.
std::string temporary_name(std::string_view base, std::string_view random, std::string_view suffix);

// A file of this call alone, named by temporary_name for `target` in `folder` where the name is free, never through a
// link (a planted one must not redirect a save). Held with the kernel's holder lock until its writer lets it go: no
// clean-up removes it, however long the writer is stuck. -1 with errno.
int create_temporary(const std::filesystem::path& folder, const std::filesystem::path& target, std::string_view suffix,
                     mode_t mode, std::filesystem::path& made);

// Ends what killed programs left in `target`'s folder: the program's temporaries of every kind (a save's, a journal's,
// a lock file's, and `suffix`'s) untouched for STALE_TEMPORARY_AGE and locked by no one; stale lock files no one holds
// (stale_lock_file); journals whose names (but `target`'s, which its writer decides) hold no file, decided as journals:
// the copies they gave, for the caller to tell. Looked for once a run in each folder for each `suffix`. Best effort.
std::vector<Settled> remove_stale_temporaries(const std::filesystem::path& target, std::string_view suffix) noexcept;

namespace detail {

// How many times remove_stale_temporaries has read a folder in this process.
std::size_t folder_reads();
// Forgets the folders remove_stale_temporaries has looked in, as a new run would start.
void forget_tidied_folders();

}  // namespace detail

}  // namespace platform::tempnames
