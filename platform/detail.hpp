#pragma once
// What only tests need of the platform's file writes.

namespace platform::detail {

// Called with the name of each step a write in place reaches ("journal written", "journal synced",
// "file emptied", "file half written", "file written", "journal removed"), and "rollback begun",
// "old bytes written back" and "file put back" when a put-back runs; null for none. Tests end the
// process there, as a power cut or a kill would.
void set_write_step_hook(void (*hook)(const char* step));

// Called with each folder the file writes sync before it is synced; an answer other than 0 fails
// that sync with it as errno, as a drive that cannot make a name last would. Null for none.
void set_folder_sync_hook(int (*hook)(const char* folder));

}  // namespace platform::detail
